// The schema changed under the running binary, from another session: every read route answers on
// its next call as it did before, with no restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace quillon::testing {
namespace {

const char* const kSeed = R"sql(
INSERT INTO categories (title) VALUES ('Languages');
INSERT INTO stack_items (title, icon, category_id) VALUES ('C++', '/uploads/icons/cpp.webp', 1);
INSERT INTO projects (slug, title, type, photos, date)
  VALUES ('kiln', 'Kiln', '{BACKEND,FRONTEND}', '["/uploads/photos/kiln.webp"]', '2026-01-02');
INSERT INTO stack_item_projects (stack_item_id, project_id) VALUES (1, 1);
INSERT INTO documents (title, path, type) VALUES ('Diploma', '/uploads/documents/d.pdf', 'CERTIFICATE');
)sql";

const std::vector<std::string>& readRoutes() {
  static const std::vector<std::string> routes{
      "/api/projects",     "/api/projects/kiln", "/api/stackitems",
      "/api/stackitems/1", "/api/categories",    "/api/categories/1",
      "/api/documents",    "/api/documents/1",   "/api/documents/by-type/CERTIFICATE",
      "/api/users/list",   "/api/users/profile",
  };
  return routes;
}

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string pgBin(const std::string& name) {
  const char* dir = std::getenv("QUILLON_PG_BINDIR");
  return std::string(dir != nullptr ? dir : "/usr/lib/postgresql/15/bin") + "/" + name;
}

class SchemaChange : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    db_->Apply(kSeed);
    svc_ = Service::Start(db_->Dsn());
    token_ = AdminToken(svc_->Port(), *db_);
  }

  // Status and body of every read route.
  std::map<std::string, std::string> answers() {
    std::map<std::string, std::string> out;
    for (const std::string& route : readRoutes()) {
      auto res = Do(svc_->Port(), "GET", route, {{"Authorization", "Bearer " + token_}});
      out[route] = res ? std::to_string(res->Status) + " " + res->Body : "no answer";
    }
    return out;
  }

  // Every route on several connections at once, then once more one by one, so that the pooled
  // connections, the one reused next above all, hold the routes' prepared statements.
  std::map<std::string, std::string> prepareEverywhere() {
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i) callers.emplace_back([this] { answers(); });
    for (auto& t : callers) t.join();
    auto before = answers();
    for (const auto& [route, answer] : before) EXPECT_THAT(answer, ::testing::StartsWith("200 "));
    return before;
  }

  void expectAnswersAsBefore(const std::map<std::string, std::string>& before) {
    // More rounds than the pool has connections, so each stale one is met.
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      auto after = answers();
      for (const auto& [route, answer] : before) EXPECT_EQ(after[route], answer) << route;
    }
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Service> svc_;
  std::string token_;
  TempDir tmp_;
};

TEST_F(SchemaChange, AColumnAddedToEveryTableLeavesEveryRouteAnswering) {
  auto before = prepareEverywhere();
  db_->Apply(
      "ALTER TABLE users ADD COLUMN nickname text;"
      "ALTER TABLE categories ADD COLUMN colour text;"
      "ALTER TABLE stack_items ADD COLUMN level integer;"
      "ALTER TABLE projects ADD COLUMN client text;"
      "ALTER TABLE documents ADD COLUMN issuer text;");
  expectAnswersAsBefore(before);
}

TEST_F(SchemaChange, ADumpRestoredOverTheSchemaLeavesEveryRouteAnswering) {
  auto before = prepareEverywhere();
  const std::string dump = (tmp_.Path() / "db.dump").string();
  const std::string log = (tmp_.Path() / "restore.log").string();
  const std::string dsn = shellQuoted(db_->Dsn());
  // Every table and enum type is dropped and made again, with its rows.
  std::string cmd = pgBin("pg_dump") + " -Fc -d " + dsn + " -f " + shellQuoted(dump) + " >" +
                    shellQuoted(log) + " 2>&1 && " + pgBin("pg_restore") +
                    " --clean --if-exists --no-owner -d " + dsn + " " + shellQuoted(dump) + " >>" +
                    shellQuoted(log) + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(log);
  expectAnswersAsBefore(before);
}

}  // namespace
}  // namespace quillon::testing
