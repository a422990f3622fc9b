// The document routes through the real router, on a module built over the real database, with
// a media service that only records what it is asked to remove.
#include "internal/documents/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/documents/module.hpp"
#include "internal/media/storage.hpp"
#include "pkg/jwt/jwt.hpp"
#include "platform/log.hpp"
#include "platform/timestamp.hpp"
#include "support/auth.hpp"
#include "support/media.hpp"
#include "support/pg.hpp"
#include "support/recorder.hpp"
#include "support/routes.hpp"

namespace quillon::documents {
namespace {

using quillon::testing::Bearer;
using quillon::testing::ExpectJson;
using quillon::testing::ExpectPlainText;
using quillon::testing::FakeMedia;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The same value goes to OpenDatabase and to Bearer, so the routes and the tokens made here agree
// on it.
constexpr std::string_view kSecret = "documents-test-secret";
// Limit for background tasks to finish; a test that reaches it fails.
constexpr std::chrono::seconds kWait{10};

// Ids, creation order and update order all differ: 3 was updated last, 2 first.
constexpr std::string_view kSeed = R"sql(
INSERT INTO documents (id, created_at, updated_at, title, path, type) VALUES
  (1, '2024-01-01 10:00:00+00', '2024-03-01 10:00:00+00', 'Diploma',
   '/uploads/documents/diploma.pdf', 'CERTIFICATE'),
  (2, '2024-02-01 10:00:00+00', '2024-02-01 10:00:00+00', 'CV', '/uploads/documents/cv.pdf',
   'DOCUMENT'),
  (3, '2024-01-15 10:00:00+00', '2024-04-01 10:00:00.5+00', 'Course',
   '/uploads/documents/course.pdf', 'CERTIFICATE');
SELECT setval('documents_id_seq', 3);
)sql";

// What a read answers for an id that has no row: every field at its zero value.
constexpr std::string_view kEmptyDocument =
    R"({"id":0,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z",)"
    R"("title":"","path":"","type":""})";

// Expected times go through Timestamp just as the answers do, so the texts follow its way of
// printing them and are not fixed by hand.
std::string shown(std::string_view sql_text) {
  return Timestamp::ParseSql(sql_text).value().RFC3339();
}

// The seed's row 2 as JSON. Its two times are equal in the seed, so both come from the same text.
std::string document2() {
  return R"({"id":2,"createdAt":")" + shown("2024-02-01 10:00:00+00") + R"(","updatedAt":")" +
         shown("2024-02-01 10:00:00+00") +
         R"(","title":"CV","path":"/uploads/documents/cv.pdf","type":"DOCUMENT"})";
}

class DocumentRoutes : public quillon::testing::RouteTest {
 protected:
  void SetUp() override {
    // Set before the module exists so that no line is missed. Background tasks may log from
    // another thread, hence the lock.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      // Cuts the 20 characters of date prefix but keeps the newline at the end, which the expected
      // lines therefore include. A line shorter than 20 characters would make substr throw.
      log_.emplace_back(line.substr(20));
    });
    OpenDatabase(kSecret, kSeed);
    // A fatal failure inside OpenDatabase returns only from that function, so without this check
    // the setup would go on with no usable database.
    if (HasFatalFailure()) return;
    auto module = NewDocumentModule(
        router_, {.Config = &conf_, .Db = db_.get(), .MediaService = &media_, .Tasks = &tasks_});
    ASSERT_TRUE(module) << module.error().Message();
    module_ = std::make_unique<Module>(std::move(*module));
  }

  // Runs even when SetUp failed, in which case module_ is still null and there is nothing to wait
  // for. The wait comes before the sink is cleared because the sink writes into this fixture and
  // running tasks may still log.
  void TearDown() override {
    if (module_) {
      EXPECT_TRUE(Tasks().WaitIdle(kWait));
    }
    log::SetSink({});
  }

  const BackgroundTasks& Tasks() { return tasks_; }

  // Sends the request with a token whose only role is ADMIN. Plain Serve sends none unless the
  // test passes one.
  quillon::testing::Recorder Admin(std::string method, std::string_view target,
                                   std::string body = {}) {
    return Serve(std::move(method), target, std::move(body), Bearer(kSecret, {"ADMIN"}));
  }

  // Column gives text, so ids are compared as "1" and not as 1.
  std::vector<std::string> Ids() { return Column("SELECT id FROM documents ORDER BY id"); }

  // Log lines without their date prefix; read once the tasks are idle.
  std::vector<std::string> Logged() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::mutex log_mu_;
  std::vector<std::string> log_;
  FakeMedia media_;
  std::unique_ptr<Module> module_;
  BackgroundTasks tasks_;  // last: joined before the module and the media it uses go
};

// Keeps the order of the answer, which the list tests rely on. It throws if the body is not an
// array or an element has no integer id.
std::vector<std::int64_t> idsOf(const quillon::testing::Recorder& w) {
  const boost::json::value list = boost::json::parse(w.Body());
  std::vector<std::int64_t> out;
  for (const auto& d : list.as_array()) out.push_back(d.at("id").as_int64());
  return out;
}

// --- Module --------------------------------------------------------------------------------------

TEST(DocumentModule, RegistersTheFiveRoutesInOrderAndNeedsEveryDependency) {
  auto database = quillon::testing::TestDatabase::Create();
  ASSERT_TRUE(database) << database.error().Message();
  auto opened = db::Db::Open((*database)->Dsn());
  ASSERT_TRUE(opened) << opened.error().Message();
  config::Config conf;
  FakeMedia media;

  // Each entry lacks one dependency, and all of them lack Tasks too. The message still names only
  // the first three, so those are checked before Tasks.
  for (ModuleDeps deps :
       {ModuleDeps{.Config = nullptr, .Db = opened->get(), .MediaService = &media},
        ModuleDeps{.Config = &conf, .Db = nullptr, .MediaService = &media},
        ModuleDeps{.Config = &conf, .Db = opened->get(), .MediaService = nullptr}}) {
    // A fresh router for each case shows that a refused module leaves no route behind.
    http::Router router;
    auto module = NewDocumentModule(router, deps);
    ASSERT_FALSE(module);
    EXPECT_EQ(module.error().Message(), "documents: module requires Config, Db and MediaService");
    EXPECT_THAT(router.Patterns(), IsEmpty());
  }

  // The same router serves the failed and the successful call, so the list checked at the end
  // holds just what the second one added.
  http::Router router;
  auto untasked =
      NewDocumentModule(router, {.Config = &conf, .Db = opened->get(), .MediaService = &media});
  ASSERT_FALSE(untasked);
  EXPECT_EQ(untasked.error().Message(), "documents: module requires Tasks");
  EXPECT_THAT(router.Patterns(), IsEmpty());

  BackgroundTasks tasks;
  auto module = NewDocumentModule(
      router, {.Config = &conf, .Db = opened->get(), .MediaService = &media, .Tasks = &tasks});
  ASSERT_TRUE(module) << module.error().Message();
  EXPECT_THAT(router.Patterns(),
              ElementsAre("GET /documents", "GET /documents/{id}", "GET /documents/by-type/{type}",
                          "POST /documents", "DELETE /documents/{id}"));
}

// --- Reads ---------------------------------------------------------------------------------------

TEST_F(DocumentRoutes, ListGoesFromMostToLeastRecentlyUpdatedAndIsAnArrayWhenEmpty) {
  // The updates fall in April for 3, March for 1 and February for 2, giving 3, 1, 2. Newest
  // creation first would give 2, 3, 1.
  auto w = Serve("GET", "/documents");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_THAT(idsOf(w), ElementsAre(3, 1, 2));
  // Compares parsed values, so the order of the keys does not matter here. Index 2 is the least
  // recently updated row, document 2.
  EXPECT_EQ(boost::json::parse(w.Body()).as_array()[2], boost::json::parse(document2()));

  database_->Apply("DELETE FROM documents");
  ExpectJson(Serve("GET", "/documents"), 200, "[]");
}

// Leading zeros are accepted, so 002 reads as 2. An id without a row, 0 or 99, is not an error for
// a read: it answers 200 with the empty entity, while DELETE answers 404.
TEST_F(DocumentRoutes, GetByIdAnswersTheRowOrTheEmptyEntity) {
  ExpectJson(Serve("GET", "/documents/2"), 200, document2());
  ExpectJson(Serve("GET", "/documents/002"), 200, document2());
  ExpectJson(Serve("GET", "/documents/0"), 200, kEmptyDocument);
  ExpectJson(Serve("GET", "/documents/99"), 200, kEmptyDocument);
}

TEST_F(DocumentRoutes, IdSegmentsThatAreNotUnsignedDecimalsAreRefused) {
  // %207 decodes to a space followed by 7, and the last value is 2 to the power of 64, one more
  // than an unsigned 64-bit id can hold. Neither may be trimmed, wrapped or cut to a valid id,
  // least of all on DELETE.
  for (std::string_view id : {"-1", "+1", "abc", "1.5", "%207", "18446744073709551616"}) {
    SCOPED_TRACE(id);
    ExpectPlainText(Serve("GET", "/documents/" + std::string(id)), 400, "invalid id");
    ExpectPlainText(Admin("DELETE", "/documents/" + std::string(id)), 400, "invalid id");
  }
  // Without a type the path is taken by the id route.
  ExpectPlainText(Serve("GET", "/documents/by-type"), 400, "invalid id");
  EXPECT_THAT(Ids(), ElementsAre("1", "2", "3"));
}

TEST_F(DocumentRoutes, ByTypeUpperCasesThePathValue) {
  struct Case {
    std::string_view type;
    std::vector<std::int64_t> want;
  };
  // Both certificates come back as 3, 1, so this list is also ordered by latest update.
  for (const Case& c :
       {Case{"CERTIFICATE", {3, 1}}, Case{"certificate", {3, 1}}, Case{"Document", {2}},
        // A dotless i upper-cases to I: Unicode mapping, not ASCII only.
        Case{"cert%C4%B1ficate", {3, 1}}}) {
    SCOPED_TRACE(c.type);
    auto w = Serve("GET", "/documents/by-type/" + std::string(c.type));
    ASSERT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(idsOf(w), c.want);
  }
  // A known type without rows gives an empty list, unlike an unknown type, which is an error.
  database_->Apply("DELETE FROM documents WHERE type = 'DOCUMENT'");
  ExpectJson(Serve("GET", "/documents/by-type/document"), 200, "[]");
}

// The value is upper-cased to OTHER, which is not a document type. The client gets only the
// general text, with no detail of the cause.
TEST_F(DocumentRoutes, ByTypeOutsideTheEnumIsAServerError) {
  ExpectPlainText(Serve("GET", "/documents/by-type/other"), 500, "Internal Server Error");
}

// --- Create --------------------------------------------------------------------------------------

TEST_F(DocumentRoutes, CreateAnswers200WithTheInsertedDocument) {
  // The request calls the field typeOfDocument, while the answer and the column call it type.
  auto w = Admin("POST", "/documents",
                 R"({"title":"Award","path":"/uploads/documents/award.pdf",)"
                 R"("typeOfDocument":"CERTIFICATE"})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  auto got = boost::json::parse(w.Body()).as_object();
  // Collected in the order they were sent, because comparing whole objects would ignore key order.
  std::vector<std::string> keys;
  for (const auto& kv : got) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ElementsAre("id", "createdAt", "updatedAt", "title", "path", "type"));
  // The seed inserts its ids by hand, which does not advance the sequence, and then sets it to 3,
  // so the first insert gets 4.
  EXPECT_EQ(got.at("id"), 4);
  EXPECT_EQ(got.at("title"), "Award");
  EXPECT_EQ(got.at("path"), "/uploads/documents/award.pdf");
  EXPECT_EQ(got.at("type"), "CERTIFICATE");
  EXPECT_EQ(got.at("createdAt"), got.at("updatedAt"));
  // Needed beside the equality above, which would also hold if both times were left at zero.
  EXPECT_NE(got.at("createdAt"), "0001-01-01T00:00:00Z");

  // Looks at the stored row and not only the answer. The final t is how Postgres writes true.
  // concat_ws skips nulls, so a missing column would shorten the text and fail the match.
  EXPECT_THAT(Column("SELECT concat_ws('|', title, path, type, created_at = updated_at) FROM "
                     "documents WHERE id = 4"),
              ElementsAre("Award|/uploads/documents/award.pdf|CERTIFICATE|t"));
  // Nothing checks that the file exists.
  EXPECT_THAT(media_.Paths(), IsEmpty());
}

TEST_F(DocumentRoutes, CreateRefusesBadBodiesWithTheFailingFields) {
  struct Case {
    std::string_view name, body, answer;
  };
  // The lower-case type is refused here although the by-type route would accept it. A path of
  // blanks counts as present, so it fails the filepath rule and not required. Malformed JSON also
  // gets 422, but without a list of fields.
  for (const Case& c : {
           Case{"LowerCaseType",
                R"({"title":"A","path":"/uploads/documents/a.pdf","typeOfDocument":"certificate"})",
                R"({"message":"validation failed","fields":{"typeOfDocument":"oneof"}})"},
           Case{"BlankPath", R"({"title":"A","path":"   ","typeOfDocument":"DOCUMENT"})",
                R"({"message":"validation failed","fields":{"path":"filepath"}})"},
           Case{"Empty", "{}",
                R"({"message":"validation failed","fields":{"path":"required",)"
                R"("title":"required","typeOfDocument":"required"}})"},
           Case{"Malformed", R"({"title":)", R"({"message":"malformed JSON body"})"},
       }) {
    SCOPED_TRACE(c.name);
    ExpectJson(Admin("POST", "/documents", std::string(c.body)), 422, c.answer);
  }
  EXPECT_THAT(Ids(), ElementsAre("1", "2", "3"));
}

// --- Delete --------------------------------------------------------------------------------------

TEST_F(DocumentRoutes, DeleteAnswersTheDocumentRemovesItsFileAndThenIsNotFound) {
  ExpectJson(Admin("DELETE", "/documents/2"), 200, document2());
  EXPECT_THAT(Ids(), ElementsAre("1", "3"));
  // The file is removed by a background task after the row is deleted, so without this wait the
  // recorded paths could still be empty.
  ASSERT_TRUE(Tasks().WaitIdle(kWait));
  EXPECT_THAT(media_.Paths(), ElementsAre("/uploads/documents/cv.pdf"));
  EXPECT_THAT(Logged(), IsEmpty());

  ExpectPlainText(Admin("DELETE", "/documents/2"), 404, "Not Found");
  ExpectPlainText(Admin("DELETE", "/documents/0"), 404, "Not Found");
  // Still 1 from the first delete: a delete that finds no row must start no task.
  EXPECT_EQ(Tasks().StartedCount(), 1u);
  EXPECT_THAT(Ids(), ElementsAre("1", "3"));
}

// The empty string and NULL are both tried, since each means there is no file to remove. The rows
// are deleted all the same.
TEST_F(DocumentRoutes, DeleteWithAnEmptyPathStartsNoTask) {
  database_->Apply(
      "UPDATE documents SET path = '' WHERE id = 1; "
      "UPDATE documents SET path = NULL WHERE id = 2");
  EXPECT_EQ(Admin("DELETE", "/documents/1").Status(), 200);
  EXPECT_EQ(Admin("DELETE", "/documents/2").Status(), 200);
  EXPECT_EQ(Tasks().StartedCount(), 0u);
  EXPECT_THAT(Ids(), ElementsAre("3"));
}

TEST_F(DocumentRoutes, DeleteKeepsAFileThatAnotherRecordStillNames) {
  database_->Apply(
      "INSERT INTO documents (title, path, type) VALUES ('CV copy', '/uploads/documents/cv.pdf', "
      "'DOCUMENT')");
  // The copy still names the path once row 2 is gone, so the file stays and the log says why.
  ExpectJson(Admin("DELETE", "/documents/2"), 200, document2());
  ASSERT_TRUE(Tasks().WaitIdle(kWait));
  EXPECT_THAT(media_.Paths(), IsEmpty());
  EXPECT_THAT(Logged(),
              ElementsAre("documents: media \"/uploads/documents/cv.pdf\" still in use, kept\n"));
}

TEST_F(DocumentRoutes, DeleteOfAFileAlreadyGoneStillAnswers200AndLogs) {
  // Set before the request, because the task may call it as soon as the delete is served.
  media_.behaviour = [](const Context&, std::string_view) -> Result<void> {
    return std::unexpected(media::ErrObjectNotFound);
  };
  ExpectJson(Admin("DELETE", "/documents/2"), 200, document2());
  ASSERT_TRUE(Tasks().WaitIdle(kWait));
  // The failure ends up in the log alone: the client has its 200 and the row stays deleted.
  EXPECT_THAT(Logged(), ElementsAre("documents: failed to delete media "
                                    "\"/uploads/documents/cv.pdf\": media: object not found\n"));
  EXPECT_THAT(Ids(), ElementsAre("1", "3"));
}

// --- Access --------------------------------------------------------------------------------------

TEST_F(DocumentRoutes, WritesNeedAnAdminAccessTokenReadsAreOpen) {
  // A valid body, so a refusal can only come from the access check and not from validation.
  const std::string body =
      R"({"title":"A","path":"/uploads/documents/a.pdf","typeOfDocument":"DOCUMENT"})";
  struct Caller {
    std::string name, auth;
    int status;
    std::string_view text;
  };
  // A missing or unreadable token gives 401, a good token without the ADMIN role 403. Reads answer
  // 200 in all three cases, so even a bad token does not block them.
  for (const Caller& c : {Caller{"NoToken", "", 401, "Unauthorized"},
                          Caller{"Garbage", "Bearer nope", 401, "Unauthorized"},
                          Caller{"UserOnly", Bearer(kSecret, {"USER"}), 403, "Forbidden"}}) {
    SCOPED_TRACE(c.name);
    ExpectPlainText(Serve("POST", "/documents", body, c.auth), c.status, c.text);
    ExpectPlainText(Serve("DELETE", "/documents/2", {}, c.auth), c.status, c.text);
    EXPECT_EQ(Serve("GET", "/documents/2", {}, c.auth).Status(), 200);
  }
  // Refused writes must leave no trace: the rows are intact and no file removal was started.
  EXPECT_THAT(Ids(), ElementsAre("1", "2", "3"));
  EXPECT_EQ(Tasks().StartedCount(), 0u);
}

}  // namespace
}  // namespace quillon::documents
