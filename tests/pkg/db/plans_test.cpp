// Prepared statements against a schema that changes under a running handle: a column added, a
// table and its enum type dropped and made again, a session that lost its statements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/db/db.hpp"
#include "support/matchers.hpp"
#include "support/pg.hpp"

namespace quillon::db {
namespace {

using ::testing::HasSubstr;

constexpr int kConnections = 3;

// An enum column, as the real tables have: a type made again gets a new identity, which changes
// the result type of every plan that reads it.
const std::string kNotes =
    "CREATE TYPE mood AS ENUM ('CALM', 'GLAD');"
    "CREATE TABLE notes (id serial PRIMARY KEY, body text, mood mood);"
    "INSERT INTO notes (body, mood) VALUES ('first', 'CALM');";

struct Change {
  std::string name, sql;
  std::size_t columns;  // of SELECT * FROM notes afterwards
};
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

struct Statement {
  std::string sql;
  Params params;
};

const std::vector<Change>& changes() {
  static const std::vector<Change> all{
      {"ColumnAdded", "ALTER TABLE notes ADD COLUMN extra integer", 4},
      {"DroppedAndRestored", "DROP TABLE notes; DROP TYPE mood;" + kNotes, 3},
  };
  return all;
}

class PlansTest : public ::testing::TestWithParam<Change> {
 protected:
  void SetUp() override {
    auto created = testing::TestDatabase::Create();
    ASSERT_TRUE(created) << created.error().Message();
    database_ = std::move(*created);
    database_->Apply(kNotes);
    auto opened = Db::Open(database_->Dsn());
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = std::move(*opened);
  }

  // Runs `sql` on kConnections connections at once (nested transactions each hold one), so that
  // every pooled connection holds its prepared form.
  void prepareEverywhere(const std::vector<Statement>& statements, int depth = kConnections) {
    if (depth == 0) return;
    auto done = db_->Transaction([&](Tx& tx) -> Result<void> {
      for (const Statement& s : statements)
        if (auto rows = tx.Exec(s.sql, s.params); !rows) return std::unexpected(rows.error());
      prepareEverywhere(statements, depth - 1);
      return {};
    });
    ASSERT_TRUE(done) << done.error().Message();
    if (depth == kConnections) {
      ASSERT_EQ(db_->Stats().idle, std::size_t{kConnections});
    }
  }

  long notes() {
    auto row = db_->QueryOne("SELECT count(*) FROM notes");
    EXPECT_TRUE(row) << row.error().Message();
    return row ? (*row)[0].as<long>() : -1;
  }

  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<Db> db_;
};

TEST_P(PlansTest, AStatementAloneAnswersOnEveryConnectionAfterTheChange) {
  const std::string sql = "SELECT * FROM notes WHERE id = $1";
  prepareEverywhere({{sql, {"1"}}});
  database_->Apply(GetParam().sql);
  for (int i = 0; i <= kConnections; ++i) {
    SCOPED_TRACE(i);
    auto rows = db_->Exec(sql, {"1"});
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->columns(), GetParam().columns);
    EXPECT_EQ((*rows)[0]["body"].as<std::string>(), "first");
  }
}

TEST_P(PlansTest, ATransactionWhoseFirstStatementIsStaleBeginsAgainUnnoticed) {
  const std::string read = "SELECT * FROM notes ORDER BY id";
  const std::string write = "INSERT INTO notes (body) VALUES ($1)";
  prepareEverywhere({{read, {}}, {write, {"prepared"}}});
  database_->Apply(GetParam().sql);
  const long before = notes();
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    int calls = 0;
    auto done = db_->Transaction([&](Tx& tx) -> Result<void> {
      ++calls;
      auto rows = tx.Exec(read);
      if (!rows) return std::unexpected(rows.error());
      EXPECT_EQ(rows->columns(), GetParam().columns);
      auto added = tx.Exec(write, {"added"});
      if (!added) return std::unexpected(added.error());
      return {};
    });
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(calls, 1) << "the caller's function runs once";
  }
  EXPECT_EQ(notes(), before + kConnections) << "each write committed once";
}

TEST_P(PlansTest, AStaleStatementMidTransactionFailsAndTheNextTransactionSucceeds) {
  const std::string write = "INSERT INTO notes (body) VALUES ($1)";
  const std::string read = "SELECT * FROM notes ORDER BY id";
  prepareEverywhere({{write, {"prepared"}}, {read, {}}});
  database_->Apply(GetParam().sql);
  const long before = notes();
  auto writeThenRead = [&] {
    return db_->Transaction([&](Tx& tx) -> Result<void> {
      if (auto added = tx.Exec(write, {"added"}); !added) return std::unexpected(added.error());
      if (auto rows = tx.Exec(read); !rows) return std::unexpected(rows.error());
      return {};
    });
  };
  // The write ran first, so the failure must reach the caller and undo it.
  auto failed = writeThenRead();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("cached plan must not change result type"));
  EXPECT_EQ(notes(), before);
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    auto done = writeThenRead();
    EXPECT_TRUE(done) << done.error().Message();
  }
  EXPECT_EQ(notes(), before + kConnections);
}

INSTANTIATE_TEST_SUITE_P(Db, PlansTest, ::testing::ValuesIn(changes()),
                         [](const auto& p) { return p.param.name; });

// A session whose statements vanished (a DISCARD, a pooler handing over another session). The
// function drops every statement but the one that calls it, so the next call meets the gap.
TEST(DbLostStatements, AStatementWhosePreparedFormVanishedRunsAgain) {
  auto created = testing::TestDatabase::Create();
  ASSERT_TRUE(created) << created.error().Message();
  auto& database = *created;
  database->Apply(
      kNotes +
      "CREATE FUNCTION drop_plans() RETURNS integer LANGUAGE plpgsql AS $$"
      " DECLARE n text; BEGIN"
      " FOR n IN SELECT name FROM pg_prepared_statements WHERE statement NOT LIKE '%drop_plans%'"
      " LOOP EXECUTE format('DEALLOCATE %I', n); END LOOP; RETURN 1; END $$;");
  auto opened = Db::Open(database->Dsn());
  ASSERT_TRUE(opened) << opened.error().Message();
  Db& db = **opened;
  const std::string read = "SELECT body FROM notes WHERE id = $1";
  struct Case {
    std::string name;
    std::function<Result<pqxx::result>()> run;
  };
  const std::vector<Case> cases{
      {"Alone", [&] { return db.Exec(read, {"1"}); }},
      {"FirstInTransaction",
       [&]() -> Result<pqxx::result> {
         Result<pqxx::result> rows;
         auto done = db.Transaction([&](Tx& tx) -> Result<void> {
           rows = tx.Exec(read, {"1"});
           return rows ? Result<void>() : std::unexpected(rows.error());
         });
         if (!done) return std::unexpected(done.error());
         return rows;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.run());
    ASSERT_TRUE(db.Exec("SELECT drop_plans()"));
    auto rows = c.run();
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ((*rows)[0][0].as<std::string>(), "first");
  }
}

}  // namespace
}  // namespace quillon::db
