// A fresh database with a few rows of every table a stack item touches, for the tests that run
// on the real server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/db/db.hpp"
#include "platform/timestamp.hpp"
#include "support/pg.hpp"
#include "support/rows.hpp"

namespace quillon::stackitem::testing {

// Categories 1 "Databases" and 2 "Languages"; items 7 "PostgreSQL" (category 1, updated last)
// and 8 "Go" (category 2); projects 21 "shop" and 22 "blog". No links: tests add their own.
inline constexpr std::string_view kSeed = R"sql(
INSERT INTO categories (id, created_at, updated_at, title) VALUES
  (1, '2024-01-01 10:00:00+00', '2024-01-01 10:00:00+00', 'Databases'),
  (2, '2024-01-01 11:00:00+00', '2024-01-01 11:00:00+00', 'Languages');
INSERT INTO stack_items (id, created_at, updated_at, title, icon, category_id) VALUES
  (7, '2024-02-01 08:00:00.25+00', '2024-03-01 09:30:00.123456+00', 'PostgreSQL',
   '/uploads/icons/pg.webp', 1),
  (8, '2024-02-02 08:00:00+00', '2024-02-15 12:00:00+00', 'Go', '', 2);
INSERT INTO projects (id, slug, title) VALUES (21, 'shop', 'Shop'), (22, 'blog', 'Blog');
)sql";

// How the service shows a timestamp it read back from the database.
inline std::string Shown(std::string_view sql_text) {
  return Timestamp::ParseSql(sql_text).value().RFC3339();
}

class SeededDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = quillon::testing::TestDatabase::Create();
    ASSERT_TRUE(created) << created.error().Message();
    database_ = std::move(*created);
    database_->Apply(std::string(kSeed));
    auto opened = db::Db::Open(database_->Dsn());
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = std::move(*opened);
  }

  void Sql(const std::string& statements) { database_->Apply(statements); }

  // The first column of every row, as text ("" for NULL).
  std::vector<std::string> Column(std::string_view sql) {
    return quillon::testing::Column(*db_, sql);
  }

  std::string Scalar(std::string_view sql) {
    auto values = Column(sql);
    EXPECT_EQ(values.size(), 1u) << sql;
    return values.empty() ? std::string() : values.front();
  }

  // "stack_item_id:project_id" of every join row, sorted.
  std::vector<std::string> Links() {
    return Column("SELECT stack_item_id || ':' || project_id FROM stack_item_projects ORDER BY 1");
  }

  std::unique_ptr<quillon::testing::TestDatabase> database_;
  std::unique_ptr<db::Db> db_;
};

}  // namespace quillon::stackitem::testing
