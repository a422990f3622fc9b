#include "internal/user/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/user/errors.hpp"
#include "pkg/db/db.hpp"
#include "pkg/password/password.hpp"
#include "support/matchers.hpp"

namespace quillon::user {
namespace {

using quillon::testing::FailsWith;

// Records what reaches the repository and answers with the configured results.
class FakeRepository : public IUserRepository {
 public:
  Result<models::User> Create(models::User user) override {
    created.push_back(user);
    user.ID = 7;
    return user;
  }
  Result<models::User> CreateUnique(models::User user) override {
    created_unique.push_back(user);
    if (create_unique_error) return std::unexpected(*create_unique_error);
    user.ID = 8;
    return user;
  }
  Result<models::User> FindByEmail(std::string_view email) override {
    emails.emplace_back(email);
    return find_result;
  }
  Result<models::User> FindById(std::uint64_t id) override {
    ids.push_back(id);
    return find_result;
  }
  Result<std::vector<models::User>> FindAll() override { return all_result; }

  std::vector<models::User> created, created_unique;
  std::optional<Error> create_unique_error;
  std::vector<std::string> emails;
  std::vector<std::uint64_t> ids;
  Result<models::User> find_result = std::unexpected(db::ErrRecordNotFound);
  Result<std::vector<models::User>> all_result = std::vector<models::User>{};
};

void expectNewAccount(const models::User& u, std::string_view email, std::string_view pw) {
  EXPECT_EQ(u.Email, email);
  EXPECT_EQ(u.Roles, (enums::Roles{{"USER"}}));
  EXPECT_EQ(u.Name, "");
  EXPECT_EQ(u.AvatarPath, "");
  EXPECT_NE(u.Password, pw);
  EXPECT_THAT(u.Password, ::testing::StartsWith("$2a$10$"));
  EXPECT_TRUE(password::Validate(u.Password, pw));
}

TEST(UserService, CreateStoresAHashedUserWithTheUserRole) {
  FakeRepository repo;
  Service service{{.Repository = &repo}};
  auto u = service.Create(" Ann@Example.com", "s3cret-pass");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->ID, 7u);
  ASSERT_EQ(repo.created.size(), 1u);
  expectNewAccount(repo.created[0], " Ann@Example.com", "s3cret-pass");  // kept as given
  EXPECT_TRUE(repo.created_unique.empty());
}

TEST(UserService, CreateUniqueHashesAndUsesTheLockedInsert) {
  FakeRepository repo;
  Service service{{.Repository = &repo}};
  auto u = service.CreateUnique("ann@example.com", "s3cret-pass");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->ID, 8u);
  ASSERT_EQ(repo.created_unique.size(), 1u);
  expectNewAccount(repo.created_unique[0], "ann@example.com", "s3cret-pass");
  EXPECT_TRUE(repo.created.empty());

  repo.create_unique_error = ErrEmailTaken;
  EXPECT_THAT(service.CreateUnique("ann@example.com", "s3cret-pass"), FailsWith(ErrEmailTaken));
}

TEST(UserService, PasswordOverBcryptLimitWritesNothing) {
  std::string two_byte;
  for (int i = 0; i < 72; ++i) two_byte += "é";  // 72 characters, 144 bytes
  FakeRepository repo;
  Service service{{.Repository = &repo}};
  for (auto create : {&Service::Create, &Service::CreateUnique}) {
    auto u = (service.*create)("ann@example.com", two_byte);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), "bcrypt: password length exceeds 72 bytes");
  }
  EXPECT_TRUE(repo.created.empty());
  EXPECT_TRUE(repo.created_unique.empty());
}

TEST(UserService, LookupsPassTheRepositoryErrorOnUnchanged) {
  FakeRepository repo;
  Service service{{.Repository = &repo}};
  EXPECT_THAT(service.GetById(3), FailsWith(db::ErrRecordNotFound));
  EXPECT_THAT(service.GetByEmail("Ann@x.io"), FailsWith(db::ErrRecordNotFound));
  EXPECT_EQ(repo.ids, std::vector<std::uint64_t>{3});
  EXPECT_EQ(repo.emails, std::vector<std::string>{"Ann@x.io"});

  const Error outage{"connection refused"};
  repo.find_result = std::unexpected(outage);
  repo.all_result = std::unexpected(outage);
  EXPECT_THAT(service.GetById(3), FailsWith(outage));
  EXPECT_THAT(service.GetAll(), FailsWith(outage));
}

}  // namespace
}  // namespace quillon::user
