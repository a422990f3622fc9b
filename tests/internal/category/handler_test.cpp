// The category routes through a real router, with the module built on a real database.
#include "internal/category/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "internal/category/module.hpp"
#include "pkg/db/db.hpp"
#include "pkg/jwt/jwt.hpp"
#include "pkg/res/res.hpp"
#include "support/auth.hpp"
#include "support/pg.hpp"
#include "support/recorder.hpp"
#include "support/routes.hpp"

namespace quillon::category {
namespace {

using quillon::testing::Bearer;
using quillon::testing::ExpectJson;
using quillon::testing::ExpectPlainText;

namespace json = boost::json;
using ::testing::ElementsAre;

// OpenDatabase receives it and Bearer signs with it; the guard accepts the tests' tokens because
// both use the same value.
constexpr std::string_view kSecret = "category-handler-test-secret";

// Wraps the real repository to let another request act between a read and the write after it.
class InterleavingRepository : public ICategoryRepository {
 public:
  InterleavingRepository(std::unique_ptr<ICategoryRepository> real, std::function<void()> between)
      : real_(std::move(real)), between_(std::move(between)) {}

  Result<std::vector<models::Category>> GetAll() override { return real_->GetAll(); }
  // The read finishes before the hook runs, and the caller gets the result from before the hook,
  // which is by then stale. The hook runs on each GetById, also after a failed one, so it must
  // bear repetition if a caller reads twice.
  Result<models::Category> GetById(std::uint64_t id) override {
    auto got = real_->GetById(id);
    between_();
    return got;
  }
  Result<models::Category> Create(models::Category c) override { return real_->Create(c); }
  Result<models::Category> Update(models::Category c) override { return real_->Update(c); }
  Result<bool> Delete(models::Category c) override { return real_->Delete(c); }

 private:
  std::unique_ptr<ICategoryRepository> real_;
  std::function<void()> between_;
};

class CategoryHandlerTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    OpenDatabase(kSecret);
    // A fatal assertion inside OpenDatabase returns from that function alone. Without this check
    // SetUp would go on and build the module on a database that may not be there.
    if (HasFatalFailure()) return;
    auto module = NewCategoryModule(router_, {.Config = &conf_, .Db = db_.get()});
    ASSERT_TRUE(module) << module.error().Message();
    module_ = std::move(*module);
  }

  // `auth` is the whole Authorization value; empty sends none.
  // Unlike the shared Serve, these send the administrator's token unless told otherwise.
  testing::Recorder serveOn(const http::Router& router, std::string method, std::string_view target,
                            std::string body = {}, const std::string& auth = admin()) {
    return testing::Serve(router, std::move(method), target, std::move(body), auth);
  }
  testing::Recorder serve(std::string method, std::string_view target, std::string body = {},
                          const std::string& auth = admin()) {
    return serveOn(router_, std::move(method), target, std::move(body), auth);
  }
  // The token is signed once, at the first call, and then shared by the tests in the process. The
  // reference stays valid because the string is static, so it can serve as a default argument.
  static const std::string& admin() {
    static const std::string bearer = Bearer(kSecret, {"ADMIN"});
    return bearer;
  }

  // Fixtures written past the service, with fixed times so answers can be pinned.
  void insertCategory(std::uint64_t id, std::string_view title,
                      std::string_view updated = "2024-05-01 10:20:31.5+00") {
    // The id is explicit so that tests can name it in paths and expected JSON. created_at is the
    // same for each row and updated_at varies, because the list is ordered by it. A failed insert
    // ends this helper, not the test that called it.
    ASSERT_TRUE(
        db_->Exec("INSERT INTO categories (id, created_at, updated_at, title) VALUES "
                  "($1, '2024-05-01 10:20:30.123456+00', $2, $3)",
                  {std::to_string(id), std::string(updated), std::string(title)}));
  }
  void insertStackItem(std::uint64_t id, std::uint64_t category, std::string_view title) {
    // The times can be now() because no expected answer shows them.
    ASSERT_TRUE(
        db_->Exec("INSERT INTO stack_items (id, created_at, updated_at, title, icon, "
                  "category_id) VALUES ($1, now(), now(), $2, 'icon.svg', $3)",
                  {std::to_string(id), std::string(title), std::to_string(category)}));
  }
  std::string scalar(std::string_view sql) {
    auto row = db_->QueryOne(sql);
    // The message is evaluated when the expectation fails, so error() is not called on a good row.
    EXPECT_TRUE(row) << row.error().Message();
    // The first column of the row as text. SQL NULL and a failed query both come back as "", but
    // the failed query has also marked the test as failed.
    return row && !(*row)[0].is_null() ? (*row)[0].c_str() : "";
  }
  // A timestamp read from the database, as the service writes it.
  static std::string shown(std::string_view sql_text) {
    // Expected times pass through Timestamp instead of being spelled out, so the tests do not fix
    // its output format. value() throws on text that does not parse.
    return Timestamp::ParseSql(sql_text).value().RFC3339();
  }

  Module module_;
};

// Boost.JSON objects iterate in insertion order, so comparing this list with ElementsAre pins the
// order of the fields in the answer as well as their names.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

std::vector<std::string> titles(const testing::Recorder& w) {
  std::vector<std::string> out;
  // Named so that the parsed document outlives the loop's references into it. as_array and at
  // throw on another shape, which fails the test.
  const json::value list = json::parse(w.Body());
  for (const auto& c : list.as_array()) out.emplace_back(c.as_object().at("title").as_string());
  return out;
}

// --- Module ----------------------------------------------------------------------------------

TEST_F(CategoryHandlerTest, ModuleRequiresConfigAndDb) {
  for (const ModuleDeps& deps : {ModuleDeps{}, ModuleDeps{.Config = &conf_, .Db = nullptr},
                                 ModuleDeps{.Config = nullptr, .Db = db_.get()}}) {
    // A fresh router for each case: router_ already carries the routes from SetUp, and the last
    // check must show that a refused module registered nothing.
    http::Router router;
    auto got = NewCategoryModule(router, deps);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "category: module requires Config and Db");
    EXPECT_TRUE(router.Patterns().empty());
  }
}

TEST_F(CategoryHandlerTest, RegistersItsRoutesInOrder) {
  EXPECT_THAT(router_.Patterns(),
              ElementsAre("GET /categories", "GET /categories/{id}", "POST /categories",
                          "DELETE /categories/{id}", "PUT /categories/{id}"));
}

// --- Reads -----------------------------------------------------------------------------------

TEST_F(CategoryHandlerTest, ListOfAnEmptyTableIsAnEmptyArray) {
  // The empty last argument replaces the default administrator token with no Authorization at all,
  // so this also shows that reading needs no sign-in.
  ExpectJson(serve("GET", "/categories", {}, ""), 200, "[]");
}

TEST_F(CategoryHandlerTest, GetOneAnswersTheCategoryWithItsStack) {
  insertCategory(7, "Backend");
  insertStackItem(11, 7, "Go");
  insertCategory(8, "Empty");

  const std::string times = R"("createdAt":")" + shown("2024-05-01 10:20:30.123456+00") +
                            R"(","updatedAt":")" + shown("2024-05-01 10:20:31.5+00") + "\"";
  ExpectJson(serve("GET", "/categories/7", {}, ""), 200,
             R"({"id":7,)" + times +
                 R"(,"title":"Backend","stack":[{"id":11,"title":"Go","icon":"icon.svg",)"
                 R"("categoryId":7}]})");
  ExpectJson(serve("GET", "/categories/8", {}, ""), 200,
             R"({"id":8,)" + times + R"(,"title":"Empty","stack":[]})");
}

TEST_F(CategoryHandlerTest, ListGoesFromLeastToMostRecentlyUpdated) {
  // By id the order would be Old, Newest, Middle; by update time it is Old, Middle, Newest. The
  // two differ on purpose, so a list sorted by id cannot pass.
  insertCategory(1, "Old", "2024-05-01 10:00:00+00");
  insertCategory(2, "Newest", "2024-05-03 10:00:00+00");
  insertCategory(3, "Middle", "2024-05-02 10:00:00+00");
  insertStackItem(11, 3, "Go");
  auto listed = serve("GET", "/categories", {}, "");
  ASSERT_EQ(listed.Status(), 200);
  EXPECT_THAT(titles(listed), ElementsAre("Old", "Middle", "Newest"));
  const auto list = json::parse(listed.Body()).as_array();
  EXPECT_EQ(list[0].at("stack"), json::array());
  EXPECT_EQ(list[1].at("stack").as_array().size(), 1u);

  // A rename touches updated_at, which moves the category to the end.
  ASSERT_EQ(serve("PUT", "/categories/1", R"({"title":"Renamed"})").Status(), 200);
  // "Old" had the earliest date; the rename stamps it with the present time, later than the 2024
  // dates of the other two.
  EXPECT_THAT(titles(serve("GET", "/categories", {}, "")),
              ElementsAre("Middle", "Newest", "Renamed"));
}

// --- Id segment --------------------------------------------------------------------------------

struct IdCase {
  // The name becomes the suffix of the generated test, so it must be unique in the table and made
  // of characters GoogleTest allows there.
  std::string name, segment;
  int status;
  std::string body;  // the plain-text message, or "" for a 200 answer of category 7
};

class CategoryIdTest : public CategoryHandlerTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(CategoryIdTest, GetOneParsesTheSegment) {
  insertCategory(7, "Backend");
  auto w = serve("GET", "/categories/" + GetParam().segment, {}, "");
  // An empty body selects the JSON check, which expects 200 itself; the status field is read just
  // for the plain-text answers.
  if (GetParam().body.empty()) {
    ASSERT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(json::parse(w.Body()).at("id"), 7);
  } else {
    ExpectPlainText(w, GetParam().status, GetParam().body);
  }
}

// The large numbers sit on two edges. 18446744073709551615 is 2^64 - 1 and still parses, while one
// more is an invalid id. 9223372036854775808 is 2^63, one past the largest signed 64-bit value, so
// it parses and then fails in the database. Zero is a valid id that finds no row, hence 404 and
// not 400.
INSTANTIATE_TEST_SUITE_P(
    Category, CategoryIdTest,
    ::testing::Values(
        IdCase{"Plain", "7", 200, ""}, IdCase{"LeadingZeros", "007", 200, ""},
        IdCase{"Zero", "0", 404, "Not Found"}, IdCase{"NoSuchRow", "8", 404, "Not Found"},
        IdCase{"Negative", "-1", 400, "invalid id"}, IdCase{"Fraction", "1.5", 400, "invalid id"},
        IdCase{"PlusSign", "+1", 400, "invalid id"}, IdCase{"Word", "seven", 400, "invalid id"},
        IdCase{"Overflow", "18446744073709551616", 400, "invalid id"},
        // Parsed, but beyond the signed key the database holds: its error is not
        // a missing row.
        IdCase{"AboveSignedRange", "9223372036854775808", 500, "Internal Server Error"},
        IdCase{"Max", "18446744073709551615", 500, "Internal Server Error"}),
    [](const auto& p) { return p.param.name; });

TEST_F(CategoryHandlerTest, WritesToMissingOrUnreachableIdsAnswerLikeReads) {
  struct Case {
    std::string method, id;
    int status;
    std::string_view body;
  };
  for (const Case& c : {Case{"PUT", "8", 404, "Not Found"}, Case{"DELETE", "8", 404, "Not Found"},
                        Case{"PUT", "9223372036854775808", 500, "Internal Server Error"},
                        Case{"DELETE", "9223372036854775808", 500, "Internal Server Error"}}) {
    SCOPED_TRACE(c.method + " " + c.id);
    // The body is valid, so the answer depends on the id alone and not on validation.
    ExpectPlainText(serve(c.method, "/categories/" + c.id, R"({"title":"x"})"), c.status, c.body);
  }
  // A PUT to an id without a row must not create one.
  EXPECT_EQ(scalar("SELECT count(*) FROM categories"), "0");
}

// --- Create ------------------------------------------------------------------------------------

TEST_F(CategoryHandlerTest, CreateAnswersTheInsertedEntityWithANullStack) {
  auto w = serve("POST", "/categories", R"({"title":"Backend"})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  const auto body = json::parse(w.Body()).as_object();
  EXPECT_THAT(keys(body), ElementsAre("id", "createdAt", "updatedAt", "title", "stack"));
  EXPECT_EQ(body.at("title"), "Backend");
  // Create answers what it inserted without loading the stack, so the field is null; a read loads
  // it and gives an empty array. Clients see the two as different values.
  EXPECT_TRUE(body.at("stack").is_null());
  EXPECT_EQ(body.at("createdAt"), body.at("updatedAt"));
  const auto id = body.at("id").to_number<std::uint64_t>();
  EXPECT_EQ(scalar("SELECT title FROM categories WHERE id = " + std::to_string(id)), "Backend");

  // The same category read back has its (empty) stack loaded.
  auto read = serve("GET", "/categories/" + std::to_string(id), {}, "");
  ASSERT_EQ(read.Status(), 200);
  EXPECT_EQ(json::parse(read.Body()).at("stack"), json::array());

  // Titles are not unique, and white space is content.
  EXPECT_EQ(serve("POST", "/categories", R"({"title":"Backend"})").Status(), 201);
  EXPECT_EQ(serve("POST", "/categories", R"({"title":" "})").Status(), 201);
  EXPECT_EQ(scalar("SELECT count(*) FROM categories"), "3");
}

TEST_F(CategoryHandlerTest, BadBodiesAreAnsweredBeforeAnyWrite) {
  insertCategory(7, "Backend");
  const std::string invalid = R"({"message":"validation failed","fields":{"title":"required"}})";
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  // TooLarge has 1 << 20 = 1048576 letters in the title, and the JSON around them adds 12 more
  // bytes. It must be refused for its size, with 413, although it is well-formed.
  const std::vector<Case> cases{
      {"Missing", "{}", 422, invalid},
      {"Empty", R"({"title":""})", 422, invalid},
      {"Malformed", R"({"title":)", 422, R"({"message":"malformed JSON body"})"},
      {"TooLarge", R"({"title":")" + std::string(1 << 20, 'a') + "\"}", 413,
       R"({"message":"request body is too large"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJson(serve("POST", "/categories", c.body), c.status, c.answer);
    ExpectJson(serve("PUT", "/categories/7", c.body), c.status, c.answer);
    // No read happens first: a missing category still gets the body's answer.
    ExpectJson(serve("PUT", "/categories/8", c.body), c.status, c.answer);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM categories"), "1");
  EXPECT_EQ(scalar("SELECT title FROM categories WHERE id = 7"), "Backend");
}

// --- Update ------------------------------------------------------------------------------------

TEST_F(CategoryHandlerTest, UpdateParsesTheIdBeforeTheBody) {
  // Both the id and the body are bad, so the answer shows which is looked at first.
  ExpectPlainText(serve("PUT", "/categories/abc", "{not json"), 400, "invalid id");
}

TEST_F(CategoryHandlerTest, RenameKeepsCreationTimeAndStackItems) {
  insertCategory(7, "Backend");
  insertStackItem(11, 7, "Go");
  // The whole row cast to one string, so a change in any column, its times included, shows in the
  // comparison at the end.
  const std::string item_before = scalar("SELECT row(s.*)::text FROM stack_items s");

  auto w = serve("PUT", "/categories/7", R"({"title":"Server side"})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const auto body = json::parse(w.Body()).as_object();
  EXPECT_THAT(keys(body), ElementsAre("id", "createdAt", "updatedAt", "title", "stack"));
  EXPECT_EQ(body.at("id"), 7);
  EXPECT_EQ(body.at("createdAt"), shown("2024-05-01 10:20:30.123456+00").c_str());
  // This shows merely that the time changed; the query further down shows that it moved forward.
  EXPECT_NE(body.at("updatedAt"), shown("2024-05-01 10:20:31.5+00").c_str());
  EXPECT_EQ(body.at("title"), "Server side");
  EXPECT_EQ(res::Serialize(body.at("stack")),
            R"([{"id":11,"title":"Go","icon":"icon.svg","categoryId":7}])");

  EXPECT_EQ(scalar("SELECT title FROM categories WHERE id = 7"), "Server side");
  // Compared inside the database, at its full precision and without depending on how a time is
  // printed. PostgreSQL writes true as "t".
  EXPECT_EQ(scalar("SELECT created_at = '2024-05-01 10:20:30.123456+00' FROM categories"), "t");
  EXPECT_EQ(scalar("SELECT updated_at > '2024-05-01 10:20:31.5+00' FROM categories"), "t");
  EXPECT_EQ(scalar("SELECT row(s.*)::text FROM stack_items s"), item_before);
}

TEST_F(CategoryHandlerTest, UpdateOfARowDeletedAfterItsReadBringsNothingBack) {
  insertCategory(7, "Backend");
  InterleavingRepository repo(NewCategoryRepository(*db_), [&] {
    // Runs after the service has read category 7 and before it writes. The write then meets no row
    // and must report that as 404, not insert the category from the copy it holds.
    ASSERT_TRUE(db_->Exec("DELETE FROM categories WHERE id = 7"));
  });
  // Wired by hand because the fixture's module has its own repository. Each object is declared
  // after those it points at, so it is destroyed before them.
  Service service{{.Repository = &repo}};
  http::Router router;
  // Constructing the handler registers the routes on the local router; the variable is not used
  // again but keeps the handler alive during the request.
  Handler handler(router, {.Config = &conf_, .Service = &service});

  ExpectPlainText(serveOn(router, "PUT", "/categories/7", R"({"title":"Again"})"), 404,
                  "Not Found");
  EXPECT_EQ(scalar("SELECT count(*) FROM categories"), "0");
}

// --- Delete ------------------------------------------------------------------------------------

TEST_F(CategoryHandlerTest, DeleteRefusesACategoryInUseUntilItIsEmpty) {
  insertCategory(7, "Backend");
  insertCategory(8, "Other");
  insertStackItem(11, 7, "Go");

  ExpectPlainText(serve("DELETE", "/categories/7"), 409, "category still has stack items");
  EXPECT_EQ(scalar("SELECT count(*) FROM categories WHERE id = 7"), "1");

  // The item moves to another category instead of being deleted, so what lifts the refusal is that
  // category 7 is empty.
  ASSERT_TRUE(db_->Exec("UPDATE stack_items SET category_id = 8 WHERE id = 11"));
  ExpectJson(serve("DELETE", "/categories/7"), 200, "true");
  EXPECT_EQ(scalar("SELECT count(*) FROM categories WHERE id = 7"), "0");
  ExpectPlainText(serve("GET", "/categories/7", {}, ""), 404, "Not Found");
  // A repeated delete is not answered as a success: the row is gone, so it gets the same 404 as an
  // id that never existed.
  ExpectPlainText(serve("DELETE", "/categories/7"), 404, "Not Found");
}

TEST_F(CategoryHandlerTest, StackItemAddedAfterTheCheckMakesTheDeleteFail) {
  insertCategory(7, "Backend");
  // The service's check sees the empty stack read before this insert and lets the delete through.
  // The delete then fails in the database, which is answered as 500, not as the 409 that the check
  // itself gives.
  InterleavingRepository repo(NewCategoryRepository(*db_), [&] { insertStackItem(11, 7, "Go"); });
  Service service{{.Repository = &repo}};
  http::Router router;
  Handler handler(router, {.Config = &conf_, .Service = &service});

  ExpectPlainText(serveOn(router, "DELETE", "/categories/7"), 500, "Internal Server Error");
  EXPECT_EQ(scalar("SELECT count(*) FROM categories WHERE id = 7"), "1");
}

// --- Access and database failures --------------------------------------------------------------

TEST_F(CategoryHandlerTest, WritesNeedAnAdminBeforeAnythingElse) {
  insertCategory(7, "Backend");
  // Properly signed but without the needed role, which must give 403; a request with no token
  // gives 401.
  const std::string user = Bearer(kSecret, {"USER"});
  struct Case {
    std::string method, target;
  };
  // Invalid ids and bodies: the guard answers before either is looked at.
  for (const Case& c :
       {Case{"POST", "/categories"}, Case{"PUT", "/categories/abc"}, Case{"PUT", "/categories/7"},
        Case{"DELETE", "/categories/-1"}, Case{"DELETE", "/categories/7"}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    ExpectPlainText(serve(c.method, c.target, "{not json", ""), 401, "Unauthorized");
    ExpectPlainText(serve(c.method, c.target, R"({"title":"x"})", user), 403, "Forbidden");
  }
  // Count and title in one string: still one row, still with its old title, after ten refused
  // writes.
  EXPECT_EQ(scalar("SELECT count(*) || ':' || min(title) FROM categories"), "1:Backend");
}

TEST_F(CategoryHandlerTest, DatabaseFailuresAnswerInternalServerError) {
  insertCategory(7, "Backend");
  // Applied after the insert, which needs the table. The connection stays up, but statements that
  // name categories now fail. Valid ids and bodies and the administrator token make sure that each
  // request gets as far as the database.
  database_->Apply("ALTER TABLE categories RENAME TO categories_gone");
  ExpectPlainText(serve("GET", "/categories", {}, ""), 500, "Internal Server Error");
  ExpectPlainText(serve("GET", "/categories/7", {}, ""), 500, "Internal Server Error");
  ExpectPlainText(serve("POST", "/categories", R"({"title":"x"})"), 500, "Internal Server Error");
  ExpectPlainText(serve("PUT", "/categories/7", R"({"title":"x"})"), 500, "Internal Server Error");
  ExpectPlainText(serve("DELETE", "/categories/7"), 500, "Internal Server Error");
}

}  // namespace
}  // namespace quillon::category
