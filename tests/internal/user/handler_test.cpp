/*
 * Checks the two user routes: who gets in, what a refusal says and which JSON members an answer
 * holds. The fixture builds the module on a database, and its tests add users through the module's
 * service, send requests with signed tokens and look at the recorded answer. Two tests do without
 * a database: one has the module refuse missing dependencies, the other puts a repository whose
 * list fails under the real service, handler and router.
 */
#include "internal/user/handler.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <memory>
#include <string>
#include <vector>

#include "internal/user/module.hpp"
#include "pkg/jwt/jwt.hpp"
#include "platform/log.hpp"
#include "support/auth.hpp"
#include "support/pg.hpp"
#include "support/recorder.hpp"
#include "support/routes.hpp"

namespace quillon::user {
namespace {

using quillon::testing::Bearer;
using quillon::testing::ExpectPlainText;

using ::testing::ElementsAre;

// Shared by the module under test and the tokens made here; the two must agree for a request to
// get past the guard.
constexpr const char* kSecret = "user-handler-secret";

// The member names of a JSON object, in order.
std::vector<std::string> keys(const boost::json::value& v) {
  std::vector<std::string> out;
  // Boost.JSON objects iterate in insertion order, so a parsed body gives its keys in the order
  // they were written.
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

TEST(UserModule, RequiresConfigAndDb) {
  config::Config conf;
  http::Router router;
  // Neither case has a Db, and the second shows that Config alone is not enough.
  for (ModuleDeps deps : {ModuleDeps{}, ModuleDeps{.Config = &conf}}) {
    auto m = NewUserModule(router, deps);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "user: module requires Config and Db");
  }
  // A refused module must leave the router as it was, without routes that have no working handler
  // behind them.
  EXPECT_TRUE(router.Patterns().empty());
}

class UserHandlerTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    OpenDatabase(kSecret);
    // A fatal failure inside OpenDatabase returns only from that call, so the test setup has to
    // stop here by itself.
    if (HasFatalFailure()) return;
    auto m = NewUserModule(router_, {.Config = &conf_, .Db = db_.get()});
    ASSERT_TRUE(m) << m.error().Message();
    module_ = std::move(*m);
  }

  // Adds a user through the service and returns the new id. ASSERT_TRUE cannot be used in a
  // function that returns a value, so a failure is recorded with EXPECT_TRUE and the id comes back
  // as 0.
  std::uint64_t addUser(const std::string& email) {
    auto u = module_.UserService->Create(email, "password-1");
    EXPECT_TRUE(u) << u.error().Message();
    return u ? u->ID : 0;
  }

  // The authorization argument is the whole header value, scheme included.
  testing::Recorder get(std::string_view path, const std::string& authorization) {
    return Serve("GET", path, {}, authorization);
  }

  Module module_;
};

TEST_F(UserHandlerTest, RoutesInTableOrder) {
  EXPECT_THAT(router_.Patterns(), ElementsAre("GET /users/profile", "GET /users/list"));
}

TEST_F(UserHandlerTest, ProfileAnswersTheSignedInUserWithoutPassword) {
  const std::uint64_t id = addUser("ann@example.com");
  // The path names no user, so the id has to come from the token.
  testing::Recorder w = get("/users/profile", Bearer(kSecret, {"USER"}, id));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_THAT(w.Body(), ::testing::EndsWith("}\n"));
  // Searches the whole body, which covers the key as well as the plain text, since addUser sets
  // "password-1".
  EXPECT_THAT(w.Body(), ::testing::Not(::testing::HasSubstr("password")));
  boost::json::value v = boost::json::parse(w.Body());
  EXPECT_THAT(keys(v),
              ElementsAre("id", "createdAt", "updatedAt", "email", "name", "avatarPath", "roles"));
  EXPECT_EQ(v.at("id").to_number<std::uint64_t>(), id);
  EXPECT_EQ(v.at("email"), "ann@example.com");
  EXPECT_EQ(v.at("roles"), boost::json::parse(R"(["USER"])"));
}

TEST_F(UserHandlerTest, ProfileOfAnUnknownUserIsNotFound) {
  const std::uint64_t id = addUser("ann@example.com");
  database_->Apply(fmt::format("DELETE FROM users WHERE id = {}", id));
  // The token outlives its user and still passes the guard; the 404 comes from the lookup.
  ExpectPlainText(get("/users/profile", Bearer(kSecret, {"USER"}, id)), 404, "user not exist");

  // A token without an id claim reads as id 0, which no row has.
  auto no_id = jwt::NewJWT(kSecret).Create({.Rights = std::nullopt, .Type = "access"}, "1h");
  ASSERT_TRUE(no_id);
  ExpectPlainText(get("/users/profile", "Bearer " + *no_id), 404, "user not exist");
}

TEST_F(UserHandlerTest, ProfileOnADatabaseFailureIsNotFoundToo) {
  const std::uint64_t id = addUser("ann@example.com");
  // With the table renamed the query itself fails, yet the client gets the same answer as for a
  // missing user.
  database_->Apply("ALTER TABLE users RENAME TO users_elsewhere");
  ExpectPlainText(get("/users/profile", Bearer(kSecret, {"USER"}, id)), 404, "user not exist");
}

TEST_F(UserHandlerTest, GuardRefusesBeforeTheHandler) {
  const std::uint64_t id = addUser("ann@example.com");
  ExpectPlainText(get("/users/profile", ""), 401, "Unauthorized");
  // Secret and user are right, but a refresh token does not count as signed in, hence 401.
  ExpectPlainText(get("/users/profile", Bearer(kSecret, {"USER"}, id, "refresh")), 401,
                  "Unauthorized");
  // This user is signed in but lacks the ADMIN right, hence 403 and not 401.
  ExpectPlainText(get("/users/list", Bearer(kSecret, {"USER"}, id)), 403, "Forbidden");
}

TEST_F(UserHandlerTest, ProfileWithoutAnIdInTheContextIsUnauthorized) {
  // Reached only when the route is wired without the guard.
  http::Request r = testing::NewRequest("GET", "/users/profile");
  testing::Recorder w;
  // Called directly and not through the router, so no guard has put a user id into the request.
  module_.Handler->GetProfile(w, r);
  ExpectPlainText(w, 401, "Unauthorized");
}

TEST_F(UserHandlerTest, ListIsEmptyArrayWithoutUsers) {
  // No user with id 1 exists here, so the list route goes by the rights in the token without
  // looking its user up.
  testing::Recorder w = get("/users/list", Bearer(kSecret, {"ADMIN"}, 1));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "[]\n");
}

TEST_F(UserHandlerTest, ListIsNewestFirstWithoutPasswords) {
  const std::uint64_t older = addUser("old@example.com");
  const std::uint64_t newer = addUser("new@example.com");
  // The two rows are created moments apart; moving the first back an hour makes the expected order
  // certain.
  database_->Apply(fmt::format(
      "UPDATE users SET created_at = created_at - interval '1 hour' WHERE id = {}", older));
  testing::Recorder w = get("/users/list", Bearer(kSecret, {"USER", "ADMIN"}, older));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_THAT(w.Body(), ::testing::Not(::testing::HasSubstr("password")));
  boost::json::value v = boost::json::parse(w.Body());
  ASSERT_EQ(v.as_array().size(), 2u);
  EXPECT_EQ(v.at(0).at("id").to_number<std::uint64_t>(), newer);
  EXPECT_EQ(v.at(1).at("id").to_number<std::uint64_t>(), older);
  for (const auto& u : v.as_array())
    EXPECT_THAT(keys(u), ElementsAre("id", "createdAt", "updatedAt", "email", "name", "avatarPath",
                                     "roles"));
}

// A repository whose list fails, behind the real handler and router.
class FailingListRepository : public IUserRepository {
 public:
  // These four only complete the interface; the list request ends in FindAll.
  Result<models::User> Create(models::User) override { return Fail("unused"); }
  Result<models::User> CreateUnique(models::User) override { return Fail("unused"); }
  Result<models::User> FindByEmail(std::string_view) override { return Fail("unused"); }
  Result<models::User> FindById(std::uint64_t) override { return Fail("unused"); }
  Result<std::vector<models::User>> FindAll() override {
    return Fail("server closed the connection unexpectedly");
  }
};

TEST(UserHandler, ListFailureIsLoggedAndAnswered500) {
  std::vector<std::string> lines;
  // Cuts the first 20 characters off each line, so the check below compares only what follows. A
  // shorter line would make substr throw.
  log::SetSink([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
  FailingListRepository repo;
  Service service{{.Repository = &repo}};
  config::Config conf;
  conf.Auth.Secret = kSecret;
  http::Router router;
  // The handler registers its routes on the router while being built, so the request below needs
  // no other wiring.
  Handler handler(router, {.Service = &service, .Config = &conf});
  http::Request r = testing::NewRequest("GET", "/users/list");
  // ADMIN gets the request past the guard and on to the failing list.
  r.Header.Set("Authorization", Bearer(kSecret, {"ADMIN"}, 1));
  testing::Recorder w;
  router.ServeHTTP(w, r);
  // The sink holds a reference to the local lines, so it must be taken out before this function
  // returns.
  log::SetSink({});
  // The client sees a fixed text, while the cause goes to the log.
  ExpectPlainText(w, 500, "Internal Server Error");
  EXPECT_THAT(lines, ElementsAre("user: list failed: server closed the connection unexpectedly\n"));
}

}  // namespace
}  // namespace quillon::user
