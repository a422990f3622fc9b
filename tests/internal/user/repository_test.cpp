#include "internal/user/repository.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/user/errors.hpp"
#include "support/matchers.hpp"
#include "support/pg.hpp"

namespace quillon::user {
namespace {

using quillon::testing::FailsWith;

class UserRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = testing::TestDatabase::Create();
    ASSERT_TRUE(created) << created.error().Message();
    database_ = std::move(*created);
    auto opened = db::Db::Open(database_->Dsn());
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = std::move(*opened);
    repo_ = NewUserRepository(*db_);
  }

  models::User add(std::string email) {
    models::User u;
    u.Email = std::move(email);
    u.Password = "$2a$10$hash";
    u.Roles = std::vector<enums::Role>{"USER"};
    auto stored = repo_->Create(u);
    EXPECT_TRUE(stored) << stored.error().Message();
    return stored.value_or(models::User{});
  }

  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<db::Db> db_;
  std::unique_ptr<IUserRepository> repo_;
};

TEST_F(UserRepositoryTest, CreateFillsIdAndTimestampsAndFindsReadItBack) {
  models::User u = add("ann@example.com");
  EXPECT_NE(u.ID, 0u);
  EXPECT_FALSE(u.CreatedAt.IsZero());
  EXPECT_FALSE(u.UpdatedAt.IsZero());

  auto by_id = repo_->FindById(u.ID);
  ASSERT_TRUE(by_id) << by_id.error().Message();
  EXPECT_EQ(by_id->Email, "ann@example.com");
  EXPECT_EQ(by_id->Password, "$2a$10$hash");
  auto by_email = repo_->FindByEmail("ann@example.com");
  ASSERT_TRUE(by_email) << by_email.error().Message();
  EXPECT_EQ(by_email->ID, u.ID);

  EXPECT_THAT(repo_->FindById(u.ID + 1), FailsWith(db::ErrRecordNotFound));
}

TEST_F(UserRepositoryTest, FindByEmailIsExact) {
  add("ann@example.com");
  for (const char* other : {"Ann@example.com", " ann@example.com", "ann@example.com ", ""}) {
    SCOPED_TRACE(other);
    EXPECT_THAT(repo_->FindByEmail(other), FailsWith(db::ErrRecordNotFound));
  }
}

TEST_F(UserRepositoryTest, FindAllIsNewestFirstWithoutPasswords) {
  auto none = repo_->FindAll();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  const std::uint64_t old_id = add("old@example.com").ID;
  const std::uint64_t new_id = add("new@example.com").ID;
  const std::uint64_t mid_id = add("mid@example.com").ID;
  database_->Apply(
      fmt::format("UPDATE users SET created_at = now() - interval '2 days' WHERE id = {};"
                  "UPDATE users SET created_at = now() + interval '1 day' WHERE id = {};",
                  old_id, new_id));

  auto all = repo_->FindAll();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, new_id);
  EXPECT_EQ((*all)[1].ID, mid_id);
  EXPECT_EQ((*all)[2].ID, old_id);
  for (const models::User& u : *all) {
    EXPECT_EQ(u.Password, "");
    EXPECT_EQ(u.Roles, (enums::Roles{{"USER"}}));
  }
}

TEST_F(UserRepositoryTest, CreateUniqueRefusesAnExactAddressOnly) {
  models::User u;
  u.Email = "ann@example.com";
  u.Password = "$2a$10$hash";
  auto first = repo_->CreateUnique(u);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_NE(first->ID, 0u);
  EXPECT_EQ(first->Roles, (enums::Roles{{"USER"}}));

  EXPECT_THAT(repo_->CreateUnique(u), FailsWith(ErrEmailTaken));
  u.Email = "ANN@example.com";
  EXPECT_TRUE(repo_->CreateUnique(u));

  auto all = repo_->FindAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

}  // namespace
}  // namespace quillon::user
