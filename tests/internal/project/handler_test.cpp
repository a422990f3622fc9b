// The project routes through the real router, on a module built over the real database, with a
// media service that only records what it is asked to remove.
#include "internal/project/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/media/storage.hpp"
#include "internal/project/module.hpp"
#include "pkg/jwt/jwt.hpp"
#include "platform/log.hpp"
#include "platform/timestamp.hpp"
#include "support/auth.hpp"
#include "support/media.hpp"
#include "support/pg.hpp"
#include "support/recorder.hpp"
#include "support/routes.hpp"

namespace quillon::project {
namespace {

using quillon::testing::Bearer;
using quillon::testing::ExpectPlainText;
using quillon::testing::FakeMedia;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bearer signs the test tokens with this secret and OpenDatabase receives the same one. If they
// differed, the admin requests would be refused.
constexpr std::string_view kSecret = "project-test-secret";
// An upper limit for background work to finish, not a fixed delay.
constexpr std::chrono::seconds kWait{10};

// Stack items 1 "PostgreSQL", 2 "Go" and 3 "React"; project 10 "Old Site" is under NDA and has
// only a source archive and a photo. Sequences start past the seeded ids.
constexpr std::string_view kSeed = R"sql(
INSERT INTO categories (id, title) VALUES (1, 'Tools');
INSERT INTO stack_items (id, title, icon, category_id) VALUES
  (1, 'PostgreSQL', '/uploads/icons/pg.webp', 1), (2, 'Go', '', 1), (3, 'React', '', 1);
INSERT INTO projects (id, created_at, updated_at, date, slug, title, is_nda, role, source_code,
                      url, repository, type, photos) VALUES
  (10, '2024-01-01 10:00:00+00', '2024-01-02 10:00:00+00', '2023-06-01 00:00:00+00', 'old-site',
   'Old Site', true, 'Dev', '/uploads/source-code/old.zip', '', '', '{BACKEND}',
   '["/uploads/photos/old.webp"]');
INSERT INTO stack_item_projects (stack_item_id, project_id) VALUES (1, 10);
SELECT setval('projects_id_seq', 10);
)sql";

// Handlers print stored times in the local zone, so a literal would pass only on machines in one
// zone. For example, "2024-01-01 10:00:00+00" gives 2024-01-01T11:00:00+01:00 where the clock is
// one hour ahead.
std::string shown(std::string_view sql_text) {
  return Timestamp::ParseSql(sql_text).value().RFC3339();
}

// A complete public project; `extra` adds or overrides keys (the later key wins).
std::string createBody(std::string_view title, std::string_view extra = {}) {
  // The title goes in without escaping, so it must not contain quotes or backslashes.
  std::string body = R"({"title":")" + std::string(title) +
                     R"(","description":"Forecasts","date":"2026-03-01","role":"Developer",)"
                     R"("sourceCode":"/uploads/source-code/w.zip","url":"https://w.example",)"
                     R"("repository":"https://git.example/w","photos":["/uploads/photos/w1.webp",)"
                     R"("/uploads/photos/w2.webp"],"stack":[2,3],"type":["FRONTEND"])";
  // Pass extra as bare members without a leading comma. With "stack":[2,99] the body holds stack
  // twice, and the second one counts.
  if (!extra.empty()) body += "," + std::string(extra);
  return body + "}";
}

// Each test gets its own seeded database and a module registered on router_. Requests go in
// through Serve or Admin, and results are checked in the response and by SQL through Column. Photo
// removals run on tasks_ and are seen through media_ and the captured log.
class ProjectRoutes : public quillon::testing::RouteTest {
 protected:
  void SetUp() override {
    // The second photo is already gone from the store: its removal fails and is only logged.
    media_.behaviour = [](const Context&, std::string_view path) -> Result<void> {
      if (path.ends_with("w2.webp")) return std::unexpected(media::ErrObjectNotFound);
      return {};
    };
    // Background tasks may log while the test thread reads, hence the lock. The substr call drops
    // the first 20 characters and the last one, so a 60-character line keeps 39. Shorter lines
    // than the prefix would make it throw.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line.substr(20, line.size() - 21));
    });
    OpenDatabase(kSecret, kSeed);
    // A fatal assertion inside OpenDatabase only leaves that function, so SetUp has to stop by
    // itself before it uses db_.
    if (HasFatalFailure()) return;
    // The module receives pointers to fixture members, so these must live as long as it does.
    auto module = NewProjectModule(
        router_, {.Config = &conf_, .Db = db_.get(), .MediaService = &media_, .Tasks = &tasks_});
    ASSERT_TRUE(module) << module.error().Message();
    module_ = std::make_unique<Module>(std::move(*module));
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there is no module. The wait comes before the
    // sink is cleared, because running tasks may still log and the sink captures this fixture.
    if (module_) {
      EXPECT_TRUE(tasks_.WaitIdle(kWait));
    }
    log::SetSink({});
  }

  quillon::testing::Recorder Admin(std::string method, std::string_view target,
                                   std::string body = {}) {
    return Serve(std::move(method), target, std::move(body), Bearer(kSecret, {"ADMIN"}));
  }

  // "stack_item_id:project_id" of every join row, sorted.
  std::vector<std::string> Links() {
    // The sort is on the joined text, not on the numbers, so expected lists must be in text order.
    return Column("SELECT stack_item_id || ':' || project_id FROM stack_item_projects ORDER BY 1");
  }
  std::vector<std::string> Slugs() { return Column("SELECT slug FROM projects ORDER BY id"); }
  std::string StackItemCount() { return Column("SELECT count(*) FROM stack_items").at(0); }
  // Everything but updated_at of project 10, to see that nothing was written.
  std::string Row10() {
    // The cast is needed because removing a key with - works on jsonb, not on json. The row must
    // exist, as at(0) throws on an empty result.
    return Column("SELECT row_to_json(p)::jsonb - 'updated_at' FROM projects p WHERE id = 10")
        .at(0);
  }

  std::vector<std::string> Logged() {
    // Returns a copy made under the lock, so the caller can compare it while tasks go on logging.
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::mutex log_mu_;
  std::vector<std::string> log_;
  FakeMedia media_;
  std::unique_ptr<Module> module_;
  BackgroundTasks tasks_;  // last: joined before the module and the media it uses go
};

TEST_F(ProjectRoutes, CreateAnswers201WithTheInsertedEntity) {
  auto w = Admin("POST", "/projects", createBody("Weather Board"));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  auto v = boost::json::parse(w.Body()).as_object();
  // The seed set the sequence to 10, so the first insert gets 11. The parser stores numbers that
  // fit as signed, hence as_int64.
  EXPECT_EQ(v.at("id").as_int64(), 11);
  EXPECT_EQ(v.at("slug").as_string(), "weather-board");
  EXPECT_EQ(v.at("date").as_string(), "2026-03-01T00:00:00Z");
  // Both times must come from one reading of the clock, or they could differ slightly.
  EXPECT_EQ(v.at("createdAt"), v.at("updatedAt"));
  EXPECT_EQ(boost::json::serialize(v.at("photos")),
            R"(["/uploads/photos/w1.webp","/uploads/photos/w2.webp"])");
  // Entries known only by their id: they are not read back.
  ASSERT_EQ(v.at("stack").as_array().size(), 2u);
  EXPECT_EQ(v.at("stack").as_array()[0].at("id").as_int64(), 2);
  EXPECT_EQ(v.at("stack").as_array()[1].at("id").as_int64(), 3);
  EXPECT_EQ(v.at("stack").as_array()[0].at("title").as_string(), "");
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, so this list shows the order of keys in the
  // response text.
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_THAT(
      keys, ElementsAre("id", "createdAt", "updatedAt", "date", "slug", "description", "sourceCode",
                        "repository", "title", "isNDA", "role", "url", "type", "photos", "stack"));
  // The seeded link 1:10 must survive, and the new project gets one row for each id in its stack.
  EXPECT_THAT(Links(), ElementsAre("1:10", "2:11", "3:11"));
  // Comparing inside the database keeps the session's time zone out of the result. "t" is
  // PostgreSQL's text for true.
  EXPECT_EQ(Column("SELECT date = '2026-03-01 00:00:00+00' FROM projects WHERE id = 11").at(0),
            "t");

  // A public project may start with an empty photo list.
  auto empty = Admin("POST", "/projects", createBody("Empty Gallery", R"("photos":[])"));
  ASSERT_EQ(empty.Status(), 201) << empty.Body();
  EXPECT_EQ(boost::json::serialize(boost::json::parse(empty.Body()).at("photos")), "[]");
}

TEST_F(ProjectRoutes, ReadsBySlugExactlyAndListsMostRecentlyUpdatedFirst) {
  ASSERT_EQ(Admin("POST", "/projects", createBody("Weather Board")).Status(), 201);

  auto one = Serve("GET", "/projects/old-site");
  ASSERT_EQ(one.Status(), 200) << one.Body();
  // Reads use another shape than create: date is absent, the keys come in another order, and stack
  // items carry only id, title, icon and categoryId, now filled from the database.
  EXPECT_EQ(one.Body(), R"({"id":10,"slug":"old-site","description":"","createdAt":")" +
                            shown("2024-01-01 10:00:00+00") + R"(","updatedAt":")" +
                            shown("2024-01-02 10:00:00+00") +
                            R"(","title":"Old Site","isNDA":true,"sourceCode":)"
                            R"("/uploads/source-code/old.zip","repository":"","url":"",)"
                            R"("type":["BACKEND"],"role":"Dev","photos":["/uploads/photos/)"
                            R"(old.webp"],"stack":[{"id":1,"title":"PostgreSQL","icon":)"
                            R"("/uploads/icons/pg.webp","categoryId":1}]})"
                            "\n");
  // The match is case-sensitive, so a slug in other letter case is not found.
  ExpectPlainText(Serve("GET", "/projects/Old-Site"), 404, "Not Found");
  ExpectPlainText(Serve("GET", "/projects/10"), 404, "Not Found");  // a slug, not an id

  auto all = Serve("GET", "/projects");
  ASSERT_EQ(all.Status(), 200) << all.Body();
  auto v = boost::json::parse(all.Body());
  EXPECT_EQ(v.at("length").as_int64(), 2);
  // The new row was updated just now and the seeded one in January 2024, so the new one comes
  // first although its id is higher.
  EXPECT_EQ(v.at("items").as_array()[0].at("slug").as_string(), "weather-board");
  EXPECT_EQ(v.at("items").as_array()[0].at("stack").as_array().size(), 2u);
  EXPECT_EQ(v.at("items").as_array()[1].at("slug").as_string(), "old-site");
}

TEST_F(ProjectRoutes, ListOfAnEmptyTableIsAnEmptyList) {
  // Links are deleted before projects so that no link is left pointing at a missing project.
  database_->Apply("DELETE FROM stack_item_projects; DELETE FROM projects;");
  auto w = Serve("GET", "/projects");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\"items\":[],\"length\":0}\n");
}

TEST_F(ProjectRoutes, CreateFailuresWriteNothing) {
  ASSERT_EQ(Admin("POST", "/projects", createBody("Weather Board")).Status(), 201);
  const auto links = Links();

  // The title differs only in case, but both give the slug weather-board, and that is enough for a
  // conflict.
  ExpectPlainText(Admin("POST", "/projects", createBody("weather board")), 409,
                  "a project with this title already exists");
  // Item 2 exists and 99 does not. One unknown id must undo the whole insert, including the
  // project row and the link to item 2.
  ExpectPlainText(Admin("POST", "/projects", createBody("Other", R"("stack":[2,99])")), 400,
                  "stack contains an unknown stack item id");
  // The bad type is answered as a server error with no detail rather than as a validation failure.
  // It must still leave no row.
  ExpectPlainText(Admin("POST", "/projects", createBody("Mobile", R"("type":["MOBILE"])")), 500,
                  "Internal Server Error");

  EXPECT_THAT(Slugs(), ElementsAre("old-site", "weather-board"));
  EXPECT_EQ(Links(), links);
  EXPECT_EQ(StackItemCount(), "3");  // no stack item 99 left behind

  // isNDA is not in the body, so the project counts as public and an empty url breaks the
  // required_if rule.
  auto invalid = Admin("POST", "/projects", createBody("Public", R"("url":"")"));
  EXPECT_EQ(invalid.Status(), 422);
  EXPECT_EQ(invalid.Body(), R"({"message":"validation failed","fields":{"url":"required_if"}})"
                            "\n");
}

TEST_F(ProjectRoutes, UpdateMergesKeepsTheSlugAndAnswersTheSavedEntity) {
  // Role is left out and must keep its value, while the empty description is given. The slug stays
  // old-site although the title changes, so existing links to the project go on working.
  auto w = Admin("PUT", "/projects/10",
                 R"({"title":"Renamed Site","description":"","date":"2025-05-05","stack":[3,2]})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = boost::json::parse(w.Body()).as_object();
  EXPECT_EQ(v.at("slug").as_string(), "old-site");
  EXPECT_EQ(v.at("title").as_string(), "Renamed Site");
  EXPECT_EQ(v.at("role").as_string(), "Dev");
  // The answer carries the date as parsed from the request, in UTC. The second update below reads
  // it from the database and shows it in the local zone.
  EXPECT_EQ(v.at("date").as_string(), "2025-05-05T00:00:00Z");
  EXPECT_EQ(v.at("createdAt").as_string(), shown("2024-01-01 10:00:00+00"));
  EXPECT_NE(v.at("updatedAt").as_string(), shown("2024-01-02 10:00:00+00"));
  ASSERT_EQ(v.at("stack").as_array().size(), 2u);
  // The response keeps the order of the request, 3 then 2, while Links sorts its rows.
  EXPECT_EQ(v.at("stack").as_array()[0].at("id").as_int64(), 3);
  EXPECT_THAT(Links(), ElementsAre("2:10", "3:10"));
  EXPECT_THAT(Slugs(), ElementsAre("old-site"));

  // Read back from the database, the date is the same instant in the local zone.
  auto again = Admin("PUT", "/projects/10", R"({"role":"Lead"})");
  ASSERT_EQ(again.Status(), 200) << again.Body();
  auto a = boost::json::parse(again.Body()).as_object();
  EXPECT_EQ(a.at("date").as_string(), shown("2025-05-05 00:00:00+00"));
  EXPECT_EQ(a.at("title").as_string(), "Renamed Site");
  // This request had no stack, so the answer has null. It means not loaded, not that the project
  // has no links.
  EXPECT_TRUE(a.at("stack").is_null());
}

TEST_F(ProjectRoutes, UpdateReplacesLinksOnlyWhenStackIsGiven) {
  struct Step {
    std::string body;
    std::vector<std::string> links;
  };
  // The steps build on each other. The first replaces 1:10 with 2:10 and 3:10, a missing or null
  // stack leaves those two, and only an explicit empty array removes them.
  for (const Step& step :
       {Step{R"({"stack":[2,3]})", {"2:10", "3:10"}}, Step{R"({"role":"Lead"})", {"2:10", "3:10"}},
        Step{R"({"stack":null})", {"2:10", "3:10"}}, Step{R"({"stack":[]})", {}}}) {
    auto w = Admin("PUT", "/projects/10", step.body);
    ASSERT_EQ(w.Status(), 200) << step.body << ": " << w.Body();
    EXPECT_EQ(Links(), step.links) << step.body;
  }

  // Puts one link back, so the failing request below has something it could lose.
  ASSERT_EQ(Admin("PUT", "/projects/10", R"({"stack":[1]})").Status(), 200);
  const std::string before = Row10();
  // The title is valid and only id 99 is wrong. Row and links must change together or not at all,
  // so the title X must not be saved either.
  ExpectPlainText(Admin("PUT", "/projects/10", R"({"title":"X","stack":[1,99]})"), 400,
                  "stack contains an unknown stack item id");
  EXPECT_THAT(Links(), ElementsAre("1:10"));
  EXPECT_EQ(Row10(), before);
  EXPECT_EQ(StackItemCount(), "3");
}

TEST_F(ProjectRoutes, UpdateRefusals) {
  const std::string before = Row10();
  // Public without a URL and a repository: only the message, and nothing written.
  auto nda = Admin("PUT", "/projects/10", R"({"isNDA":false,"url":"https://old.example"})");
  EXPECT_EQ(nda.Status(), 422);
  EXPECT_EQ(nda.Body(), R"({"message":"a project that is not under NDA requires: repository"})"
                        "\n");
  EXPECT_EQ(Row10(), before);

  ExpectPlainText(Admin("PUT", "/projects/abc", R"({"title":"X"})"), 400, "invalid id");
  ExpectPlainText(Admin("PUT", "/projects/404", R"({"title":"X"})"), 404, "Not Found");
  auto rule = Admin("PUT", "/projects/404", R"({"url":"","type":[]})");
  EXPECT_EQ(rule.Status(), 422);  // the rules run before the project is read
  // The fields come out in name order, type before url, although the body has them the other way
  // round.
  EXPECT_EQ(rule.Body(), R"({"message":"validation failed","fields":{"type":"min","url":"url"}})"
                         "\n");
  // Neither body is valid JSON, yet the answers are 401 and 403, so the token and role are checked
  // before the body is parsed.
  ExpectPlainText(Serve("PUT", "/projects/10", "not json"), 401, "Unauthorized");
  ExpectPlainText(Serve("POST", "/projects", "{", Bearer(kSecret, {"USER"})), 403, "Forbidden");
  EXPECT_THAT(Slugs(), ElementsAre("old-site"));
  EXPECT_EQ(Row10(), before);
}

// Deletes the row right after the update has read it, as a concurrent request would.
class VanishingRepository : public IProjectRepository {
 public:
  // Both references are kept, not owned, so the repository and the database must outlive this
  // object.
  VanishingRepository(IProjectRepository& inner, quillon::testing::TestDatabase& database)
      : inner_(inner), database_(database) {}
  Result<std::vector<models::Project>> GetAll() override { return inner_.GetAll(); }
  Result<models::Project> GetBySlug(std::string_view slug) override {
    return inner_.GetBySlug(slug);
  }
  Result<models::Project> GetById(std::uint64_t id) override {
    // The order matters: the read has to succeed first, so that the service goes on with a copy of
    // a row that no longer exists. The other methods just forward.
    auto read = inner_.GetById(id);
    database_.Apply("DELETE FROM stack_item_projects WHERE project_id = " + std::to_string(id) +
                    "; DELETE FROM projects WHERE id = " + std::to_string(id));
    return read;
  }
  Result<models::Project> Create(models::Project p) override { return inner_.Create(p); }
  Result<models::Project> Update(models::Project p,
                                 std::optional<std::vector<models::StackItem>> stack) override {
    return inner_.Update(std::move(p), std::move(stack));
  }
  Result<models::Project> Delete(models::Project p) override { return inner_.Delete(p); }
  Result<bool> PathInUse(std::string_view path) override { return inner_.PathInUse(path); }

 private:
  IProjectRepository& inner_;
  quillon::testing::TestDatabase& database_;
};

TEST_F(ProjectRoutes, UpdateOfAProjectDeletedMeanwhileAnswers404AndBringsNothingBack) {
  // The service and handler are built by hand on a separate router, because the routes on router_
  // use the module's own repository.
  VanishingRepository repo(*module_->Repository, *database_);
  Service service{{.Repository = &repo, .MediaService = &media_, .Tasks = &tasks_}};
  http::Router router;
  auto handler = NewProjectHandler(router, {.Config = &conf_, .Service = &service});
  // One body changes only the row and the other also replaces links. In both cases an update that
  // inserts missing rows would bring the project or a link back.
  for (std::string body : {R"({"title":"Back"})", R"({"stack":[2]})"}) {
    auto r = quillon::testing::NewRequest("PUT", "/projects/10", body);
    r.Header.Set("Authorization", Bearer(kSecret, {"ADMIN"}));
    quillon::testing::Recorder w;
    router.ServeHTTP(w, r);
    ExpectPlainText(w, 404, "Not Found");
    EXPECT_THAT(Slugs(), IsEmpty()) << body;
    EXPECT_THAT(Links(), IsEmpty()) << body;
    // Restores project 10 and its link for the next round. The seed is cut at the projects insert,
    // because the categories and stack items before it were never deleted and would be inserted
    // twice.
    database_->Apply(std::string(kSeed.substr(kSeed.find("INSERT INTO projects"))));
  }
}

TEST_F(ProjectRoutes, DeleteAnswersTheStoredProjectAndRemovesItsPhotosAfterwards) {
  // Project 11 starts with the photos w1 and w2. The update below then makes project 10 refer to
  // w1 as well.
  auto created = Admin("POST", "/projects", createBody("Weather Board"));
  ASSERT_EQ(created.Status(), 201);
  // Another project shows the first photo too, so that one must stay.
  ASSERT_EQ(Admin("PUT", "/projects/10", R"({"photos":["/uploads/photos/w1.webp"]})").Status(),
            200);

  auto w = Admin("DELETE", "/projects/11");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = boost::json::parse(w.Body()).as_object();
  EXPECT_EQ(v.at("slug").as_string(), "weather-board");
  // The answer is the project as read from the database, so its date is in the local zone, unlike
  // in the create response.
  EXPECT_EQ(v.at("date").as_string(), shown("2026-03-01 00:00:00+00"));
  EXPECT_TRUE(v.at("stack").is_null());
  EXPECT_THAT(Slugs(), ElementsAre("old-site"));
  EXPECT_THAT(Links(), ElementsAre("1:10"));
  EXPECT_EQ(StackItemCount(), "3");

  // Removal runs after the response is sent, so the recorded paths and log lines are complete only
  // once the tasks are idle.
  ASSERT_TRUE(tasks_.WaitIdle(kWait));
  // Only w2 reaches the media service. The in-use check stops w1 before that, and the source
  // archive of the project is not passed for removal.
  EXPECT_THAT(media_.Paths(), ElementsAre("/uploads/photos/w2.webp"));
  EXPECT_THAT(Logged(),
              ElementsAre(R"(project: photo "/uploads/photos/w1.webp" still in use, kept)",
                          R"(project: failed to delete photo "/uploads/photos/w2.webp": )"
                          "media: object not found"));

  ExpectPlainText(Admin("DELETE", "/projects/11"), 404, "Not Found");
  ExpectPlainText(Admin("DELETE", "/projects/x"), 400, "invalid id");
  ExpectPlainText(Serve("DELETE", "/projects/10"), 401, "Unauthorized");
  // One task handled both photos, and the three refused deletes started none.
  EXPECT_EQ(tasks_.StartedCount(), 1u);
}

TEST(ProjectModule, RefusesMissingDependencies) {
  http::Router router;
  config::Config conf;
  FakeMedia media;
  auto database = quillon::testing::TestDatabase::Create();
  ASSERT_TRUE(database) << database.error().Message();
  auto opened = db::Db::Open((*database)->Dsn());
  ASSERT_TRUE(opened) << opened.error().Message();
  db::Db* db = opened->get();
  // Each entry leaves out one of the three pointers, which is then null. Tasks is missing as well,
  // but the message names the first three, so those are checked first.
  for (const ModuleDeps& deps : {ModuleDeps{.Db = db, .MediaService = &media},
                                 ModuleDeps{.Config = &conf, .MediaService = &media},
                                 ModuleDeps{.Config = &conf, .Db = db}}) {
    auto module = NewProjectModule(router, deps);
    ASSERT_FALSE(module);
    EXPECT_EQ(module.error().Message(), "project: module requires Config, Db and MediaService");
  }
  auto untasked = NewProjectModule(router, {.Config = &conf, .Db = db, .MediaService = &media});
  ASSERT_FALSE(untasked);
  EXPECT_EQ(untasked.error().Message(), "project: module requires Tasks");
  // A refused module must not leave routes behind that would use missing dependencies.
  EXPECT_THAT(router.Patterns(), IsEmpty());
}

TEST_F(ProjectRoutes, RegistersTheRoutesInOrder) {
  // ElementsAre compares order too. Reads take a slug while changes take a numeric id in the same
  // position, and the method tells them apart.
  EXPECT_THAT(router_.Patterns(),
              ElementsAre("GET /projects", "GET /projects/{slug}", "POST /projects",
                          "PUT /projects/{id}", "DELETE /projects/{id}"));
}

}  // namespace
}  // namespace quillon::project
