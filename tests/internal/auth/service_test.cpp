/*
 * Drives the auth service against an in-memory user store, while password hashing and token
 * signing stay real. The fixture seeds one account and gives the service pointers to the store and
 * the config, so a test steers the next call by editing the store first. Issued pairs are parsed
 * back with a codec built on the same secret. The refresh tests mint their own tokens through the
 * token package, changing type, secret or lifetime to see which ones are refused.
 */
#include "internal/auth/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/errors.hpp"
#include "internal/user/errors.hpp"
#include "pkg/db/db.hpp"
#include "pkg/jwt/jwt.hpp"
#include "pkg/password/password.hpp"
#include "support/matchers.hpp"

namespace quillon::auth {
namespace {

using quillon::testing::FailsWith;

// Reaches the service through conf_ and the tests' own codecs directly; if the two differed,
// neither side could verify the other's tokens.
constexpr const char* kSecret = "auth-service-secret";

// One stored user (or none) and switchable failures.
class FakeUsers : public user::IUserService {
 public:
  Result<models::User> Create(std::string_view, std::string_view) override {
    return Fail("Create is not used: registration takes the locked path");
  }
  Result<models::User> CreateUnique(std::string_view email, std::string_view pw) override {
    // Recorded before the switchable failure, so a refused insert still counts as reached:
    // CreateFails expects one entry, Taken none.
    created.emplace_back(email);
    if (create_error) return std::unexpected(*create_error);
    models::User u;
    u.ID = 41;
    u.Email = std::string(email);
    u.Password = std::string(pw);
    u.Roles = std::vector<enums::Role>{"USER"};
    return u;
  }
  Result<models::User> GetByEmail(std::string_view email) override {
    // The failure wins over a match, so an outage can be staged while the account exists and the
    // password is right.
    if (lookup_error) return std::unexpected(*lookup_error);
    if (stored && stored->Email == email) return *stored;
    return std::unexpected(db::ErrRecordNotFound);
  }
  Result<models::User> GetById(std::uint64_t id) override {
    if (lookup_error) return std::unexpected(*lookup_error);
    if (stored && stored->ID == id) return *stored;
    return std::unexpected(db::ErrRecordNotFound);
  }

  std::optional<models::User> stored;
  // Empty means no failure. A set error stays for later calls, so the table tests assign it again
  // on each row, nullopt included.
  std::optional<Error> lookup_error, create_error;
  std::vector<std::string> created;
};

class AuthServiceTest : public ::testing::Test {
 protected:
  // service_ is already constructed when this runs. It was given pointers, so the secret and the
  // user filled in here must be reached through them at call time.
  void SetUp() override {
    conf_.Auth.Secret = kSecret;
    auto hash = password::Encode("right-password");
    ASSERT_TRUE(hash);
    models::User u;
    u.ID = 5;
    u.Email = "ann@example.com";
    u.Password = *hash;
    u.Roles = std::vector<enums::Role>{"USER"};
    users_.stored = u;
  }

  config::Config conf_;
  FakeUsers users_;
  // Declared last: members are built in order and destroyed in reverse, so the config and the
  // store outlive the service that points at them.
  Service service_{{.UserService = &users_, .Config = &conf_}};
};

// Both tokens of an answer carry the user's id and roles with their own kind and lifetime.
void expectPair(const AuthUser& out, std::uint64_t id, const enums::Roles& roles) {
  const jwt::JWT codec = jwt::NewJWT(kSecret);
  auto access = codec.Parse(out.AccessToken);
  auto refresh = codec.Parse(out.RefreshToken);
  // Guards the dereferences below. A fatal failure here leaves this helper, but the calling test
  // goes on.
  ASSERT_TRUE(access && refresh);
  EXPECT_EQ(access->Id, id);
  EXPECT_EQ(access->Rights, roles);
  EXPECT_EQ(access->Type, "access");
  EXPECT_EQ(refresh->Id, id);
  EXPECT_EQ(refresh->Rights, roles);
  EXPECT_EQ(refresh->Type, "refresh");
  EXPECT_EQ(out.User.ID, id);
}

TEST_F(AuthServiceTest, LoginWithTheRightPasswordIssuesAPair) {
  auto out = service_.Login({.Email = "ann@example.com", .Password = "right-password"});
  ASSERT_TRUE(out) << out.error().Message();
  expectPair(*out, 5, enums::Roles{{"USER"}});
}

TEST_F(AuthServiceTest, LoginFailures) {
  struct Case {
    std::string_view name, email, password;
    std::optional<Error> lookup_error;
    Error want;
  };
  const Error outage{"connection refused"};
  // A wrong password and an unknown address expect the same error, so the answer does not tell
  // them apart. An outage must come through as itself, not as a bad credential.
  const Case cases[] = {
      {"WrongPassword", "ann@example.com", "wrong-password", std::nullopt, ErrWrongCredential},
      {"UnknownEmail", "bob@example.com", "right-password", std::nullopt, ErrWrongCredential},
      {"OtherLetterCase", "Ann@example.com", "right-password", std::nullopt, ErrWrongCredential},
      {"LookupFails", "ann@example.com", "right-password", outage, outage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    users_.lookup_error = c.lookup_error;
    auto out = service_.Login({.Email = std::string(c.email), .Password = std::string(c.password)});
    EXPECT_THAT(out, FailsWith(c.want));
  }
}

// The time a sign-in takes must not tell which addresses hold an account: an unknown address
// costs the same hash as a wrong password. Medians of interleaved runs, so load on the machine
// weighs on both sides alike; without the hash the unknown side took 0.01 ms against 60, so half
// is a bound that load cannot cross by chance (bench/guessing.sh gives the ratio itself).
TEST_F(AuthServiceTest, UnknownAddressTakesAsLongAsAWrongPassword) {
  constexpr int kRuns = 15;
  auto timed = [&](std::string_view email) {
    const auto start = std::chrono::steady_clock::now();
    auto out = service_.Login({.Email = std::string(email), .Password = "wrong-password"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(out, FailsWith(ErrWrongCredential));
    return std::chrono::duration<double, std::milli>(took).count();
  };
  std::vector<double> known, unknown;
  for (int i = 0; i < kRuns; ++i) {
    known.push_back(timed("ann@example.com"));
    unknown.push_back(timed("nobody@example.com"));
  }
  // Takes a copy, because nth_element reorders its input. With 15 runs the index is 15 / 2 = 7,
  // the eighth smallest; an empty vector would be read out of bounds.
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double k = median(known), u = median(unknown);
  EXPECT_GT(u, 0.5 * k) << "median of " << kRuns << ": known " << k << " ms, unknown " << u
                        << " ms";
}

TEST_F(AuthServiceTest, RegisterCreatesThroughTheLockedPath) {
  auto out = service_.Register({.Email = "new@example.com", .Password = "new-password"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(users_.created, std::vector<std::string>{"new@example.com"});
  expectPair(*out, 41, enums::Roles{{"USER"}});
}

TEST_F(AuthServiceTest, RegisterFailures) {
  const Error outage{"connection refused"};
  struct Case {
    std::string_view name, email;
    std::optional<Error> lookup_error, create_error;
    Error want;
    bool creates;
  };
  // Taken is caught by the lookup, before any create. In the LostTheRace rows the lookup finds
  // nothing and the create reports the address as taken; both ways must end in ErrUserExist, even
  // when that error arrives wrapped.
  const Case cases[] = {
      {"Taken", "ann@example.com", std::nullopt, std::nullopt, ErrUserExist, false},
      {"LookupFails", "new@example.com", outage, std::nullopt, outage, false},
      {"LostTheRace", "new@example.com", std::nullopt, user::ErrEmailTaken, ErrUserExist, true},
      {"LostTheRaceWrapped", "new@example.com", std::nullopt,
       Wrap(user::ErrEmailTaken, "create user"), ErrUserExist, true},
      {"CreateFails", "new@example.com", std::nullopt, outage, outage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    users_.lookup_error = c.lookup_error;
    users_.create_error = c.create_error;
    // The log outlives a row; without this the three creating rows would count 1, 2, 3.
    users_.created.clear();
    auto out = service_.Register({.Email = std::string(c.email), .Password = "new-password"});
    EXPECT_THAT(out, FailsWith(c.want));
    EXPECT_EQ(users_.created.size(), c.creates ? 1u : 0u);
  }
}

TEST_F(AuthServiceTest, GetNewTokensAcceptsOnlyARefreshToken) {
  const jwt::JWT codec = jwt::NewJWT(kSecret);
  // Id 5 is the stored user, so a lookup would succeed and the refusal has to come from the token
  // itself.
  auto access = codec.Create({.Id = 5, .Rights = std::nullopt, .Type = "access"}, "1h");
  auto untyped = codec.Create({.Id = 5, .Rights = std::nullopt, .Type = ""}, "1h");
  auto foreign = jwt::NewJWT("other-secret")
                     .Create({.Id = 5, .Rights = std::nullopt, .Type = "refresh"}, "1h");
  auto expired = codec.Create({.Id = 5, .Rights = std::nullopt, .Type = "refresh"}, "-1s");
  ASSERT_TRUE(access && untyped && foreign && expired);
  for (const std::string& token :
       {std::string(), std::string("not.a.token"), *access, *untyped, *foreign, *expired}) {
    SCOPED_TRACE(token);
    EXPECT_THAT(service_.GetNewTokens(token), FailsWith(ErrUnauthorized));
  }
}

TEST_F(AuthServiceTest, GetNewTokensCarriesTheRolesHeldNow) {
  auto old = jwt::NewJWT(kSecret).Create(
      {.Id = 5, .Rights = std::vector<enums::Role>{"USER"}, .Type = "refresh"}, "720h");
  ASSERT_TRUE(old);
  // Changed after the token was minted with USER alone, so ADMIN in the new pair can only come
  // from the store.
  users_.stored->Roles = std::vector<enums::Role>{"USER", "ADMIN"};
  auto out = service_.GetNewTokens(*old);
  ASSERT_TRUE(out) << out.error().Message();
  expectPair(*out, 5, enums::Roles{{"USER", "ADMIN"}});
}

TEST_F(AuthServiceTest, GetNewTokensPassesLookupErrorsOn) {
  auto orphan =
      jwt::NewJWT(kSecret).Create({.Id = 99, .Rights = std::nullopt, .Type = "refresh"}, "720h");
  ASSERT_TRUE(orphan);
  auto out = service_.GetNewTokens(*orphan);
  ASSERT_THAT(out, FailsWith(db::ErrRecordNotFound));
  EXPECT_EQ(out.error().Message(), "record not found");
}

}  // namespace
}  // namespace quillon::auth
