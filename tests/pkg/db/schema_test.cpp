// db/schema.sql as the services rely on it, read back from a database it was applied to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/db/db.hpp"
#include "support/pg.hpp"

namespace quillon::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsSupersetOf;

class SchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = testing::TestDatabase::Create();
    if (!created) {
      setup_error_ = created.error().Message();
      return;
    }
    database_ = std::move(*created);
    auto opened = Db::Open(database_->Dsn());
    if (!opened) {
      setup_error_ = "Db::Open failed: " + opened.error().Message();
      return;
    }
    db_ = std::move(*opened);
  }
  static void TearDownTestSuite() {
    db_.reset();
    database_.reset();
  }
  void SetUp() override {
    if (db_ == nullptr) FAIL() << setup_error_;
  }

  // Every row of a one-column text query.
  static std::vector<std::string> texts(std::string_view sql, const Params& params = {}) {
    std::vector<std::string> out;
    auto rows = db_->Exec(sql, params);
    if (!rows) {
      ADD_FAILURE() << rows.error().Message();
      return out;
    }
    for (const auto& row : *rows) out.push_back(row[0].c_str());
    return out;
  }

  static inline std::unique_ptr<testing::TestDatabase> database_;
  static inline std::unique_ptr<Db> db_;
  static inline std::string setup_error_;
};

// "name type [NOT NULL] [DEFAULT expr]" per column, in table order; sequence defaults read
// "serial".
std::vector<std::string> columnsOf(Db& db, const std::string& table) {
  std::vector<std::string> out;
  auto rows = db.Exec(
      "SELECT column_name || ' ' || udt_name"
      "  || CASE WHEN is_nullable = 'NO' THEN ' NOT NULL' ELSE '' END"
      "  || CASE WHEN column_default LIKE 'nextval(%' THEN ' serial'"
      "          WHEN column_default IS NOT NULL THEN ' DEFAULT ' || column_default ELSE '' END"
      " FROM information_schema.columns WHERE table_schema = 'public' AND table_name = $1"
      " ORDER BY ordinal_position",
      {table});
  if (!rows) {
    ADD_FAILURE() << rows.error().Message();
    return out;
  }
  for (const auto& row : *rows) out.push_back(row[0].c_str());
  return out;
}

TEST_F(SchemaTest, TablesHaveTheirColumnsInOrder) {
  struct Table {
    std::string name;
    std::vector<std::string> columns;
  };
  const std::vector<std::string> common{"id int8 NOT NULL serial", "created_at timestamptz",
                                        "updated_at timestamptz"};
  auto with = [&](std::vector<std::string> own) {
    std::vector<std::string> all = common;
    all.insert(all.end(), own.begin(), own.end());
    return all;
  };
  const std::vector<Table> tables{
      {"users", with({"email text", "password text NOT NULL", "name text", "avatar_path text",
                      "roles _user_role NOT NULL DEFAULT '{USER}'::user_role[]"})},
      {"categories", with({"title text NOT NULL"})},
      {"stack_items", with({"title text NOT NULL", "icon text", "category_id int8"})},
      {"projects",
       with({"date timestamptz", "slug text NOT NULL", "description text", "source_code text",
             "repository text", "title text", "is_nda bool NOT NULL DEFAULT false", "role text",
             "url text", "type _project_type NOT NULL DEFAULT '{FRONTEND}'::project_type[]",
             "photos jsonb NOT NULL DEFAULT '[]'::jsonb"})},
      {"documents", with({"title text NOT NULL DEFAULT ''::text", "path text",
                          "type document_type NOT NULL DEFAULT 'DOCUMENT'::document_type"})},
      {"stack_item_projects", {"stack_item_id int8 NOT NULL", "project_id int8 NOT NULL"}},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    EXPECT_THAT(columnsOf(*db_, t.name), ElementsAreArray(t.columns));
  }
  EXPECT_THAT(texts("SELECT table_name::text FROM information_schema.tables"
                    " WHERE table_schema = 'public' ORDER BY 1"),
              ElementsAre("categories", "documents", "projects", "stack_item_projects",
                          "stack_items", "users"));
}

TEST_F(SchemaTest, EnumTypesHoldExactlyTheirLabelsInOrder) {
  EXPECT_THAT(
      texts("SELECT t.typname || ' ' || string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder)"
            " FROM pg_type t JOIN pg_enum e ON e.enumtypid = t.oid"
            " GROUP BY t.typname ORDER BY t.typname"),
      ElementsAre("document_type CERTIFICATE,DOCUMENT", "project_type FRONTEND,BACKEND",
                  "user_role USER,ADMIN"));
}

TEST_F(SchemaTest, KeysAndIndexes) {
  EXPECT_THAT(texts("SELECT conrelid::regclass::text || ' ' || pg_get_constraintdef(oid)"
                    " FROM pg_constraint WHERE connamespace = 'public'::regnamespace"
                    " ORDER BY 1"),
              ElementsAre("categories PRIMARY KEY (id)", "documents PRIMARY KEY (id)",
                          "projects PRIMARY KEY (id)", "projects UNIQUE (slug)",
                          "stack_item_projects FOREIGN KEY (project_id) REFERENCES projects(id)",
                          "stack_item_projects FOREIGN KEY (stack_item_id) REFERENCES "
                          "stack_items(id)",
                          "stack_item_projects PRIMARY KEY (stack_item_id, project_id)",
                          "stack_items FOREIGN KEY (category_id) REFERENCES categories(id)",
                          "stack_items PRIMARY KEY (id)", "users PRIMARY KEY (id)"));
  EXPECT_THAT(texts("SELECT tablename || ' ' || regexp_replace(indexdef, '^.* USING ', '')"
                    " FROM pg_indexes WHERE schemaname = 'public'"),
              IsSupersetOf({"users btree (email)", "stack_items btree (category_id)"}));
}

TEST_F(SchemaTest, BareRowsGetTheDefaultsAndFreshIds) {
  struct Case {
    std::string name, insert;
    Params params;
    std::string want;  // the RETURNING columns joined by '|'
  };
  const std::vector<Case> cases{
      {"Document",
       "INSERT INTO documents DEFAULT VALUES RETURNING type || '|' || title",
       {},
       "DOCUMENT|"},
      {"Project",
       "INSERT INTO projects (slug) VALUES ($1) RETURNING type::text || '|' || photos::text || "
       "'|' || is_nda::text",
       {"bare"},
       "{FRONTEND}|[]|false"},
      {"User",
       "INSERT INTO users (password) VALUES ($1) RETURNING roles::text",
       {"hash"},
       "{USER}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = db_->QueryOne(c.insert, c.params);
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(std::string((*row)[0].c_str()), c.want);
  }
  // Ids come from a sequence; timestamps have no default (the service fills them).
  auto first =
      db_->QueryOne("INSERT INTO categories (title) VALUES ('a') RETURNING id, created_at");
  auto second = db_->QueryOne("INSERT INTO categories (title) VALUES ('b') RETURNING id");
  ASSERT_TRUE(first && second);
  EXPECT_GT((*first)[0].as<long>(), 0);
  EXPECT_GT((*second)[0].as<long>(), (*first)[0].as<long>());
  EXPECT_TRUE((*first)[1].is_null());
  // An explicit id is accepted, as saving a deleted entity again needs.
  EXPECT_TRUE(db_->Exec("INSERT INTO categories (id, title) VALUES (9000, 'again')"));
}

}  // namespace
}  // namespace quillon::db
