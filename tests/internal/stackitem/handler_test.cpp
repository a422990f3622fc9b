// The stack item routes through the real router, on a module built over the real database.
#include "internal/stackitem/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "internal/models/mapping.hpp"
#include "internal/stackitem/module.hpp"
#include "pkg/jwt/jwt.hpp"
#include "support/auth.hpp"
#include "support/recorder.hpp"
#include "support/routes.hpp"

namespace quillon::stackitem {
namespace {

using quillon::testing::Bearer;
using quillon::testing::ExpectJson;
using quillon::testing::ExpectPlainText;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Shown;
using ::testing::UnorderedElementsAre;

// Sends requests through the router and checks both the HTTP answer and, by SQL, the rows left
// behind. The fixture seeds a fresh database for each test, puts this secret in the configuration
// and builds the module on both, so tokens signed with the same secret are accepted. Reads go out
// without a valid token, while writes carry an admin token unless a case supplies another. Two
// substitute stores cover what seeded rows cannot set up: one fails its reads, the other deletes
// the row between the read and the save of an update.
constexpr std::string_view kSecret = "stackitem-test-secret";

// The JSON answers of the seeded items, as read back from the database.
std::string item7(std::string_view projects) {
  // The timestamps pass through Shown(), so the expected text is rendered by the same code as a
  // value read from the database. The projects come in as ready JSON because tests link different
  // ones.
  return R"({"id":7,"createdAt":")" + Shown("2024-02-01 08:00:00.25+00") + R"(","updatedAt":")" +
         Shown("2024-03-01 09:30:00.123456+00") +
         R"(","title":"PostgreSQL","icon":"/uploads/icons/pg.webp","categoryId":1,)"
         R"("category":{"id":1,"title":"Databases"},"projects":)" +
         std::string(projects) + "}";
}
std::string item8() {
  return R"({"id":8,"createdAt":")" + Shown("2024-02-02 08:00:00+00") + R"(","updatedAt":")" +
         Shown("2024-02-15 12:00:00+00") +
         R"(","title":"Go","icon":"","categoryId":2,"category":{"id":2,"title":"Languages"},)"
         R"("projects":[]})";
}

std::string text(const boost::json::value& v) { return std::string(v.as_string()); }

class StackItemRoutes : public testing::SeededDatabase {
 protected:
  void SetUp() override {
    SeededDatabase::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // code would go on with a null db_.
    if (HasFatalFailure()) return;
    conf_.Auth.Secret = std::string(kSecret);
    auto module = NewStackItemModule(router_, {.Config = &conf_, .Db = db_.get()});
    ASSERT_TRUE(module) << module.error().Message();
    // Kept in a member so the module outlives SetUp and is still there when the tests send
    // requests.
    module_ = std::make_unique<Module>(std::move(*module));
  }

  // The admin token is the default, which keeps write tests short. Read tests pass {} as the last
  // argument to send an empty string instead.
  quillon::testing::Recorder Serve(std::string method, std::string_view target,
                                   std::string body = {},
                                   std::string auth = Bearer(kSecret, {"ADMIN"})) {
    return quillon::testing::Serve(router_, std::move(method), target, std::move(body), auth);
  }

  // The stored columns of one item, to show that a refused write changed nothing.
  std::string Row(std::uint64_t id) {
    // Both timestamps are included, so even a write that stored the same values but touched
    // updated_at would change this text.
    return Scalar(
        "SELECT concat_ws('|', title, icon, category_id, created_at, updated_at) FROM "
        "stack_items WHERE id = " +
        std::to_string(id));
  }

  config::Config conf_;
  http::Router router_;
  std::unique_ptr<Module> module_;
  // For tests that build their own request and router and so cannot use Serve().
  std::string admin_ = Bearer(kSecret, {"ADMIN"});
};

// --- Module --------------------------------------------------------------------------------------

TEST(StackItemModule, RegistersTheFiveRoutesInOrderAndNeedsConfigAndDb) {
  auto database = quillon::testing::TestDatabase::Create();
  ASSERT_TRUE(database) << database.error().Message();
  auto opened = db::Db::Open((*database)->Dsn());
  ASSERT_TRUE(opened) << opened.error().Message();
  config::Config conf;

  // Tries each dependency missing alone and then both, with a new router each time so that routes
  // from one round cannot hide in the next.
  for (ModuleDeps deps : {ModuleDeps{.Config = nullptr, .Db = opened->get()},
                          ModuleDeps{.Config = &conf, .Db = nullptr}, ModuleDeps{}}) {
    http::Router router;
    auto module = NewStackItemModule(router, deps);
    ASSERT_FALSE(module);
    EXPECT_EQ(module.error().Message(), "stackitem: module requires Config and Db");
    // The dependencies are checked before any route is registered, so a refused module leaves the
    // router untouched.
    EXPECT_THAT(router.Patterns(), IsEmpty());
  }

  http::Router router;
  auto module = NewStackItemModule(router, {.Config = &conf, .Db = opened->get()});
  ASSERT_TRUE(module) << module.error().Message();
  EXPECT_THAT(router.Patterns(),
              ElementsAre("GET /stackitems", "GET /stackitems/{id}", "POST /stackitems",
                          "PUT /stackitems/{id}", "DELETE /stackitems/{id}"));
}

// --- Reads ---------------------------------------------------------------------------------------

TEST_F(StackItemRoutes, ListIsEmptyArrayForNoRows) {
  // Works without clearing the join table first, because the seed contains no links.
  Sql("DELETE FROM stack_items");
  ExpectJson(Serve("GET", "/stackitems", {}, {}), 200, "[]");
}

TEST_F(StackItemRoutes, ListGoesFromMostToLeastRecentlyUpdated) {
  Sql("INSERT INTO stack_item_projects VALUES (7, 21)");
  // Item 7 comes first because it was updated on 1 March 2024 and item 8 on 15 February. Ordering
  // by creation, newest first, would give the reverse.
  ExpectJson(Serve("GET", "/stackitems", {}, {}), 200,
             "[" + item7(R"([{"id":21,"slug":"shop","title":"Shop"}])") + "," + item8() + "]");

  // Moving item 8 to 2025 swaps the two, which shows that the order follows updated_at and not the
  // id.
  Sql("UPDATE stack_items SET updated_at = '2025-01-01 00:00:00+00' WHERE id = 8");
  auto w = Serve("GET", "/stackitems", {}, {});
  auto list = boost::json::parse(w.Body()).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), 8);
  EXPECT_EQ(list[1].at("id"), 7);
}

TEST_F(StackItemRoutes, GetOneAnswersTheItemWithReferences) {
  ExpectJson(Serve("GET", "/stackitems/8", {}, {}), 200, item8());
  Sql("INSERT INTO stack_item_projects VALUES (7, 21), (7, 22)");
  auto w = Serve("GET", "/stackitems/7", {}, {});
  ASSERT_EQ(w.Status(), 200);
  auto projects = boost::json::parse(w.Body()).at("projects").as_array();
  // Compared without regard to order, since the test does not fix the order of an item's projects.
  EXPECT_THAT(
      std::vector<boost::json::value>(projects.begin(), projects.end()),
      UnorderedElementsAre(boost::json::parse(R"({"id":21,"slug":"shop","title":"Shop"})"),
                           boost::json::parse(R"({"id":22,"slug":"blog","title":"Blog"})")));
}

TEST_F(StackItemRoutes, GetOneOfAMissingIdIsNotFound) {
  ExpectPlainText(Serve("GET", "/stackitems/9", {}, {}), 404, "Not Found");
}

// One row of the table: the raw path segment, the status, and the text of a refusal.
struct IdCase {
  std::string_view name, segment;
  int status;
  std::string_view body;  // plain-text answer; empty for the 200 answer of item 7
};

// The fixture already derives from GoogleTest's Test, so only the parameter interface is added
// here; TestWithParam would bring in a second Test base.
class StackItemIdRoutes : public StackItemRoutes, public ::testing::WithParamInterface<IdCase> {};

TEST_P(StackItemIdRoutes, ParsesTheIdSegment) {
  const IdCase& c = GetParam();
  auto w = Serve("GET", "/stackitems/" + std::string(c.segment), {}, {});
  if (c.status == 200) {
    ExpectJson(w, 200, item7("[]"));
  } else {
    ExpectPlainText(w, c.status, c.body);
  }
}

// The cases mark three borders. 18446744073709551616 is 2^64 and does not fit the unsigned id, so
// parsing refuses it with 400. 9223372036854775807 is 2^63 - 1, the largest bigint, and simply
// finds no row. One more than that parses but is refused by the database, hence 500. Zero is a
// valid number without a row, and "%207" decodes to a space before the 7.
INSTANTIATE_TEST_SUITE_P(
    StackItemRoutes, StackItemIdRoutes,
    ::testing::Values(
        IdCase{"Plain", "7", 200, ""}, IdCase{"LeadingZeros", "007", 200, ""},
        IdCase{"Zero", "0", 404, "Not Found"}, IdCase{"Negative", "-1", 400, "invalid id"},
        IdCase{"Fraction", "1.5", 400, "invalid id"}, IdCase{"PlusSign", "+1", 400, "invalid id"},
        IdCase{"Letters", "abc", 400, "invalid id"},
        IdCase{"EncodedSpace", "%207", 400, "invalid id"},
        IdCase{"Overflow", "18446744073709551616", 400, "invalid id"},
        IdCase{"LargestSigned", "9223372036854775807", 404, "Not Found"},
        // Valid ids the bigint column cannot hold: the database refuses the value.
        IdCase{"AboveSignedRange", "9223372036854775808", 500, "Internal Server Error"},
        IdCase{"LargestUnsigned", "18446744073709551615", 500, "Internal Server Error"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StackItemRoutes, WritesParseTheIdBeforeAnythingElse) {
  for (std::string method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // The body is broken JSON as well, so an answer about the id proves that the id is parsed
    // first.
    ExpectPlainText(Serve(method, "/stackitems/-1", "{"), 400, "invalid id");
    // Here the body is valid, so the answer comes from the database refusing an id too large for
    // its column.
    ExpectPlainText(
        Serve(method, "/stackitems/18446744073709551615", R"({"title":"Go","category":2})"), 500,
        "Internal Server Error");
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM stack_items"), "2");
}

// A store that cannot list: the listing answers with the error's own text.
class BrokenRepository : public IStackItemRepository {
 public:
  // The listing sends this text to the client as it stands, so whatever a store writes into a list
  // error becomes public.
  Result<std::vector<models::StackItem>> GetAll() override {
    return std::unexpected(Error{"list stack items: connection lost"});
  }
  // This text must not reach the client: the single read answers with the generic message instead.
  Result<models::StackItem> GetById(std::uint64_t) override {
    return std::unexpected(Error{"read stack item: connection lost"});
  }
  // The interface requires the writes; this test sends only reads.
  Result<bool> Create(const StackItemRequest&) override { return true; }
  Result<void> Update(models::StackItem&) override { return {}; }
  Result<void> Delete(models::StackItem&) override { return {}; }
};

TEST(StackItemHandler, ListFailureAnswersItsOwnMessageOthersTheGenericOne) {
  BrokenRepository repo;
  Service service{{.Repository = &repo}};
  config::Config conf;
  http::Router router;
  // Constructing the handler registers its routes on the router, which is why the variable is not
  // used again.
  Handler handler(router, {.Config = &conf, .Service = &service});
  auto serve = [&](std::string_view target) {
    auto r = quillon::testing::NewRequest("GET", target);
    quillon::testing::Recorder w;
    router.ServeHTTP(w, r);
    return w;
  };
  ExpectPlainText(serve("/stackitems"), 500, "list stack items: connection lost");
  ExpectPlainText(serve("/stackitems/7"), 500, "Internal Server Error");
}

// --- Access --------------------------------------------------------------------------------------

TEST_F(StackItemRoutes, WritesNeedAnAdminAccessToken) {
  // Two kinds of refusal are kept apart: 401 when the token does not establish a caller, 403 when
  // it does but the caller lacks the ADMIN right.
  struct Caller {
    std::string name, auth;
    int status;
    std::string_view body;
  };
  // The last three cases each differ from an accepted token in one respect: the signing secret,
  // the token type, or the rights. A failure therefore points at the check that let it through.
  const std::vector<Caller> callers = {
      {"NoToken", "", 401, "Unauthorized"},
      {"Garbage", "Bearer not-a-token", 401, "Unauthorized"},
      {"OtherSecret",
       "Bearer " +
           jwt::NewJWT("other")
               .Create({.Id = 1, .Rights = std::vector<std::string>{"ADMIN"}, .Type = "access"},
                       "1h")
               .value(),
       401, "Unauthorized"},
      {"RefreshToken", Bearer(kSecret, {"ADMIN"}, 1, "refresh"), 401, "Unauthorized"},
      {"UserOnly", Bearer(kSecret, {"USER"}), 403, "Forbidden"},
  };
  const std::string before7 = Row(7);
  for (const auto& c : callers) {
    SCOPED_TRACE(c.name);
    // The bodies sent here are valid and item 7 exists, so the token is the only reason left for a
    // refusal.
    ExpectPlainText(Serve("POST", "/stackitems", R"({"title":"Rust","category":1})", c.auth),
                    c.status, c.body);
    ExpectPlainText(Serve("PUT", "/stackitems/7", R"({"title":"Rust","category":2})", c.auth),
                    c.status, c.body);
    ExpectPlainText(Serve("DELETE", "/stackitems/7", {}, c.auth), c.status, c.body);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM stack_items"), "2");
  EXPECT_EQ(Row(7), before7);
}

TEST_F(StackItemRoutes, ReadsArePublic) {
  EXPECT_EQ(Serve("GET", "/stackitems", {}, {}).Status(), 200);
  // An unreadable token does no harm on a read, because the read routes do not require one.
  EXPECT_EQ(Serve("GET", "/stackitems/7", {}, "Bearer not-a-token").Status(), 200);
}

// --- Bodies --------------------------------------------------------------------------------------

TEST_F(StackItemRoutes, BadBodiesAreRefusedBeforeAnyWrite) {
  struct BodyCase {
    std::string name, body;
    int status;
    std::string_view answer;
  };
  // The first title alone is 1,048,576 characters, which takes the body over the size limit and
  // gives 413; the other cases give 422. A category of 0 counts as absent, just as an empty title
  // does, and an empty object reports both fields in one answer.
  const std::vector<BodyCase> cases = {
      {"TooLarge", R"({"title":")" + std::string(1 << 20, 'a') + R"(","category":1})", 413,
       R"({"message":"request body is too large"})"},
      {"Malformed", R"({"title":"Go",)", 422, R"({"message":"malformed JSON body"})"},
      {"NoTitle", R"({"icon":"x","category":1})", 422,
       R"({"message":"validation failed","fields":{"title":"required"}})"},
      {"EmptyTitle", R"({"title":"","category":1})", 422,
       R"({"message":"validation failed","fields":{"title":"required"}})"},
      {"NoCategory", R"({"title":"Go"})", 422,
       R"({"message":"validation failed","fields":{"category":"required"}})"},
      {"ZeroCategory", R"({"title":"Go","category":0})", 422,
       R"({"message":"validation failed","fields":{"category":"required"}})"},
      {"Empty", "{}", 422,
       R"({"message":"validation failed","fields":{"category":"required","title":"required"}})"},
  };
  const std::string before7 = Row(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJson(Serve("POST", "/stackitems", c.body), c.status, c.answer);
    // Item 7 exists, so a refusal of the PUT comes from the body. Create and update must give the
    // same answer for the same body.
    ExpectJson(Serve("PUT", "/stackitems/7", c.body), c.status, c.answer);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM stack_items"), "2");
  EXPECT_EQ(Row(7), before7);
}

// --- Create --------------------------------------------------------------------------------------

TEST_F(StackItemRoutes, CreateStoresTheItemAndAnswersTrue) {
  // The answer is a bare true without the new id, so the checks that follow look the rows up in
  // the database.
  ExpectJson(Serve("POST", "/stackitems",
                   R"({"title":"Rust","icon":"/uploads/icons/rs.webp",)"
                   R"("category":2})"),
             201, "true");
  // White space is content for `required`; an absent icon is stored empty.
  ExpectJson(Serve("POST", "/stackitems", R"({"title":"  ","category":1})"), 201, "true");

  // New rows are found by leaving out the seeded ids, so the test does not depend on which ids the
  // database hands out. "  ||1" is a title of two spaces, an empty icon and category 1.
  // PostgreSQL's concat_ws skips NULL but keeps empty strings, so a NULL icon would read "  |1".
  EXPECT_THAT(Column("SELECT concat_ws('|', title, icon, category_id) FROM stack_items WHERE id "
                     "NOT IN (7, 8) ORDER BY id"),
              ElementsAre("Rust|/uploads/icons/rs.webp|2", "  ||1"));
  // Both new rows must have a creation time, with the update time equal to it.
  EXPECT_EQ(Scalar("SELECT count(*) FROM stack_items WHERE id NOT IN (7, 8) AND created_at IS "
                   "NOT NULL AND created_at = updated_at"),
            "2");
  EXPECT_THAT(Links(), IsEmpty());
}

TEST_F(StackItemRoutes, CreateWithAnUnknownCategoryCreatesNothing) {
  // Category 999 passes body validation, as it is not zero, and is refused only when it turns out
  // not to exist.
  ExpectPlainText(Serve("POST", "/stackitems", R"({"title":"Rust","category":999})"), 400,
                  "category not exist");
  EXPECT_EQ(Scalar("SELECT count(*) FROM stack_items"), "2");
}

// --- Update --------------------------------------------------------------------------------------

TEST_F(StackItemRoutes, UpdateReplacesEveryFieldAndKeepsCreatedAtAndLinks) {
  Sql("INSERT INTO stack_item_projects VALUES (7, 21), (7, 22)");
  // The body leaves out the icon. An update replaces the whole item, so the stored
  // "/uploads/icons/pg.webp" must become empty and not survive.
  auto w = Serve("PUT", "/stackitems/7", R"({"title":"Postgres","category":2})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");

  auto got = boost::json::parse(w.Body()).as_object();
  std::vector<std::string> keys;
  // Boost.JSON keeps the members of a parsed object in the order of the text, so this list also
  // checks the order of the keys.
  for (const auto& kv : got) keys.emplace_back(kv.key());
  // No "category": the saved record holds no loaded category.
  EXPECT_THAT(
      keys, ElementsAre("id", "createdAt", "updatedAt", "title", "icon", "categoryId", "projects"));
  EXPECT_EQ(got.at("id"), 7);
  EXPECT_EQ(text(got.at("createdAt")), Shown("2024-02-01 08:00:00.25+00"));
  // The new time comes from a clock and cannot be predicted, so the test only asks that it
  // differs; the SQL check further down asks that it is later.
  EXPECT_NE(text(got.at("updatedAt")), Shown("2024-03-01 09:30:00.123456+00"));
  EXPECT_EQ(text(got.at("title")), "Postgres");
  EXPECT_EQ(text(got.at("icon")), "");
  EXPECT_EQ(got.at("categoryId"), 2);
  std::vector<std::int64_t> project_ids;
  for (const auto& p : got.at("projects").as_array()) project_ids.push_back(p.at("id").as_int64());
  EXPECT_THAT(project_ids, UnorderedElementsAre(21, 22));

  EXPECT_EQ(Scalar("SELECT concat_ws('|', title, icon, category_id) FROM stack_items WHERE id = 7"),
            "Postgres||2");
  // PostgreSQL writes a true boolean as "t" in text form. The creation time must be unchanged to
  // the fraction of a second.
  EXPECT_EQ(Scalar("SELECT created_at = '2024-02-01 08:00:00.25+00' AND updated_at > "
                   "'2024-03-01 09:30:00.123456+00' FROM stack_items WHERE id = 7"),
            "t");
  EXPECT_THAT(Links(), ElementsAre("7:21", "7:22"));

  // Read back, the item carries its new category again.
  auto read = boost::json::parse(Serve("GET", "/stackitems/7", {}, {}).Body());
  // The update answer leaves the category out, so a client that needs its title has to read the
  // item again.
  EXPECT_EQ(read.at("category"), boost::json::parse(R"({"id":2,"title":"Languages"})"));
}

TEST_F(StackItemRoutes, UpdateMovesTheItemBetweenCategoryStacks) {
  ASSERT_EQ(Serve("PUT", "/stackitems/7", R"({"title":"PostgreSQL","category":2})").Status(), 200);
  // Sorted by id so that index 0 is category 1 and index 1 is category 2 in the checks below.
  auto categories = models::mapping::Find<models::Category>(*db_, {.Order = "id"});
  ASSERT_TRUE(categories) << categories.error().Message();
  ASSERT_TRUE(
      models::mapping::LoadStackItems(*db_, std::span(*categories), models::StackItemSelect));
  ASSERT_EQ(categories->size(), 2u);
  auto ids = [](const models::Category& c) {
    std::vector<std::uint64_t> out;
    // The list is dereferenced without a check, so loading must give a category without items an
    // empty list and not leave it unset.
    for (const auto& s : *c.StackItems) out.push_back(s.ID);
    return out;
  };
  // The move shows from both sides: category 1 has lost item 7 and category 2 holds it next to
  // item 8.
  EXPECT_THAT(ids((*categories)[0]), IsEmpty());
  EXPECT_THAT(ids((*categories)[1]), UnorderedElementsAre(7u, 8u));
}

TEST_F(StackItemRoutes, UpdateWithAnUnknownCategoryKeepsThePreviousValues) {
  const std::string before = Row(7);
  ExpectPlainText(Serve("PUT", "/stackitems/7", R"({"title":"Postgres","category":999})"), 400,
                  "category not exist");
  // The title in the refused request was valid, so this also shows that no part of the update was
  // saved ahead of the category check.
  EXPECT_EQ(Row(7), before);
}

TEST_F(StackItemRoutes, UpdateOfAMissingIdIsNotFoundAndCreatesNothing) {
  ExpectPlainText(Serve("PUT", "/stackitems/9", R"({"title":"Rust","category":1})"), 404,
                  "Not Found");
  // The count stays at two, so a PUT to an unknown id does not act as a create.
  EXPECT_EQ(Scalar("SELECT count(*) FROM stack_items"), "2");
}

// The real store, except that another request deletes the item right after the update read it.
class VanishingRepository : public IStackItemRepository {
 public:
  // Keeps only a reference to the real store, which must outlive this object.
  VanishingRepository(IStackItemRepository& real, std::function<void(const std::string&)> sql)
      : real_(real), sql_(std::move(sql)) {}
  Result<std::vector<models::StackItem>> GetAll() override { return real_.GetAll(); }
  Result<models::StackItem> GetById(std::uint64_t id) override {
    // The read comes before the delete, so the service receives a complete item whose row is
    // already gone. The join rows are removed before the item they belong to.
    auto item = real_.GetById(id);
    sql_("DELETE FROM stack_item_projects WHERE stack_item_id = " + std::to_string(id) +
         "; DELETE FROM stack_items WHERE id = " + std::to_string(id));
    return item;
  }
  Result<bool> Create(const StackItemRequest& req) override { return real_.Create(req); }
  // Forwarded to the real store, because its handling of a row that no longer exists is what the
  // test is about.
  Result<void> Update(models::StackItem& item) override { return real_.Update(item); }
  Result<void> Delete(models::StackItem& item) override { return real_.Delete(item); }

 private:
  IStackItemRepository& real_;
  std::function<void(const std::string&)> sql_;
};

TEST_F(StackItemRoutes, UpdateOfAnItemDeletedMeanwhileIsNotFoundAndRecreatesNothing) {
  Sql("INSERT INTO stack_item_projects VALUES (7, 21)");
  auto real = NewStackItemRepository(*db_);
  VanishingRepository repo(*real, [this](const std::string& sql) { Sql(sql); });
  Service service{{.Repository = &repo}};
  http::Router router;
  // Uses a router of its own: the fixture's router already leads to a module built on the
  // unmodified store.
  Handler handler(router, {.Config = &conf_, .Service = &service});

  auto r = quillon::testing::NewRequest("PUT", "/stackitems/7", R"({"title":"Back","category":1})");
  // Serve() sends to the fixture's router, so this request is built by hand and needs its admin
  // token set here.
  r.Header.Set("Authorization", admin_);
  quillon::testing::Recorder w;
  router.ServeHTTP(w, r);
  ExpectPlainText(w, 404, "Not Found");
  // A save that inserted the row when it found none to update would bring the item back and give
  // "1".
  EXPECT_EQ(Scalar("SELECT count(*) FROM stack_items WHERE id = 7"), "0");
  EXPECT_THAT(Links(), IsEmpty());
}

// --- Delete --------------------------------------------------------------------------------------

TEST_F(StackItemRoutes, DeleteRemovesTheLinksAndTheRowButNotTheProjects) {
  Sql("INSERT INTO stack_item_projects VALUES (7, 21), (7, 22), (8, 21)");
  // The answer describes the deleted item with its category, but its projects are empty although
  // two were linked when the request came in.
  ExpectJson(Serve("DELETE", "/stackitems/7"), 200, item7("[]"));

  EXPECT_THAT(Column("SELECT id FROM stack_items"), ElementsAre("8"));
  // Item 8 shares project 21 with the deleted item and keeps its link, so links are removed by
  // item and not by project.
  EXPECT_THAT(Links(), ElementsAre("8:21"));
  EXPECT_THAT(Column("SELECT slug FROM projects ORDER BY id"), ElementsAre("shop", "blog"));
  ExpectPlainText(Serve("GET", "/stackitems/7", {}, {}), 404, "Not Found");
}

TEST_F(StackItemRoutes, DeleteOfAMissingIdIsNotFound) {
  ExpectPlainText(Serve("DELETE", "/stackitems/9"), 404, "Not Found");
  // Deleting an unknown id must leave the two seeded items in place.
  EXPECT_EQ(Scalar("SELECT count(*) FROM stack_items"), "2");
}

}  // namespace
}  // namespace quillon::stackitem
