// The stack item repository on the real server: what its writes leave in the tables.
#include "internal/stackitem/repository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/matchers.hpp"

namespace quillon::stackitem {
namespace {

using quillon::testing::FailsWith;

using ::testing::ElementsAre;

// Gives each test a repository over the seeded tables, with item 7 linked to two projects.
class StackItemRepositoryTest : public testing::SeededDatabase {
 protected:
  void SetUp() override {
    SeededDatabase::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // db_ would be used after a failed start.
    if (HasFatalFailure()) return;
    repo_ = NewStackItemRepository(*db_);
    Sql("INSERT INTO stack_item_projects VALUES (7, 21), (7, 22)");
  }

  std::unique_ptr<IStackItemRepository> repo_;
};

// Another request deletes the item after this update read it: the save must not bring it back.
TEST_F(StackItemRepositoryTest, UpdateOfARowDeletedAfterItsReadRecreatesNothing) {
  auto item = repo_->GetById(7);
  ASSERT_TRUE(item) << item.error().Message();
  ASSERT_TRUE(item->Projects);
  ASSERT_EQ(item->Projects->size(), 2u);
  // The held item still lists two projects, so a save that inserted missing rows would show up in
  // the count and the links below.
  Sql("DELETE FROM stack_item_projects WHERE stack_item_id = 7; DELETE FROM stack_items WHERE id = "
      "7");

  item->Title = "Postgres";
  EXPECT_THAT(repo_->Update(*item), FailsWith(db::ErrRecordNotFound));
  EXPECT_EQ(item->Title, "Postgres") << "the caller's record is left as given";
  EXPECT_EQ(Scalar("SELECT count(*) FROM stack_items WHERE id = 7"), "0");
  EXPECT_THAT(Links(), ::testing::IsEmpty());
  // Only the item and its links went; the projects they named stay.
  EXPECT_EQ(Scalar("SELECT count(*) FROM projects"), "2");
}

TEST_F(StackItemRepositoryTest, UpdateTakesCategoryIdOverALoadedCategory) {
  auto item = repo_->GetById(7);
  ASSERT_TRUE(item) << item.error().Message();
  ASSERT_EQ(item->Category.ID, 1u);  // loaded, and still held
  const Timestamp read_updated_at = item->UpdatedAt;

  // Category still holds id 1 while CategoryID now says 2, and the saved row must follow
  // CategoryID.
  item->CategoryID = 2;
  item->Icon.clear();
  ASSERT_TRUE(repo_->Update(*item));
  EXPECT_EQ(Scalar("SELECT category_id FROM stack_items WHERE id = 7"), "2");
  EXPECT_EQ(Scalar("SELECT icon FROM stack_items WHERE id = 7"), "");
  EXPECT_EQ(Scalar("SELECT created_at = '2024-02-01 08:00:00.25+00' FROM stack_items WHERE id = 7"),
            "t");
  // Update writes the new time into the caller's item, so no second read is needed to compare it.
  EXPECT_GT(item->UpdatedAt, read_updated_at);
  EXPECT_THAT(Links(), ElementsAre("7:21", "7:22"));
  EXPECT_EQ(Scalar("SELECT title FROM categories WHERE id = 1"), "Databases");
}

TEST_F(StackItemRepositoryTest, UpdateToAnUnknownCategoryFailsWithTheForeignKeyKind) {
  auto item = repo_->GetById(8);
  ASSERT_TRUE(item) << item.error().Message();
  // Cleared so that 999 is the only category the item names when it is saved.
  item->Category = {};
  item->CategoryID = 999;
  EXPECT_THAT(repo_->Update(*item), FailsWith(db::ErrForeignKey));
  EXPECT_EQ(Scalar("SELECT category_id FROM stack_items WHERE id = 8"), "2");
}

TEST_F(StackItemRepositoryTest, CreateToAnUnknownCategoryFailsWithTheForeignKeyKind) {
  EXPECT_THAT(repo_->Create({.Title = "Rust", .Icon = "", .Category = 999}),
              FailsWith(db::ErrForeignKey));
  // Still two items, so the refused insert left no row behind.
  EXPECT_EQ(Scalar("SELECT count(*) FROM stack_items"), "2");
}

}  // namespace
}  // namespace quillon::stackitem
