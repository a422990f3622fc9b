/*
 * Drives the authentication routes in process, against a real router and a fresh database for each
 * test. The fixture wires the user module and then the authentication module onto one router;
 * requests go straight into ServeHTTP and the answers land in a Recorder. Tests judge an answer by
 * its status, body and Set-Cookie header, and often by the rows stored and the captured log lines,
 * since expected refusals must leave the log empty. Three fixtures build on the shared one: one
 * runs with both cookie settings, one with Lax cookies, and one with low limits for failed logins.
 */
#include "internal/auth/handler.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/cookie.hpp"
#include "internal/auth/module.hpp"
#include "internal/user/module.hpp"
#include "pkg/jwt/jwt.hpp"
#include "pkg/password/password.hpp"
#include "platform/log.hpp"
#include "support/pg.hpp"
#include "support/recorder.hpp"

namespace quillon::auth {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fixture puts this secret into the configuration, and the tests use it to read the service's
// tokens and to make their own.
constexpr const char* kSecret = "auth-handler-secret";
// A browser replaces a cookie only when name and path match, so the clearing cookie repeats both.
// The value is empty, and both Expires and Max-Age say that it is over.
constexpr const char* kClearLax =
    "refreshToken=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; "
    "SameSite=Lax";
// SameSite=None goes together with Secure, because browsers reject such a cookie without it.
constexpr const char* kClearSecure =
    "refreshToken=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; Secure; "
    "SameSite=None";

std::string credentials(std::string_view email, std::string_view password) {
  return boost::json::serialize(boost::json::object{{"email", email}, {"password", password}});
}

// Boost.JSON keeps members in the order of the text, so comparing these keys with ElementsAre
// checks the order of the fields too.
std::vector<std::string> keys(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

// The first set of dependencies is empty and the second lacks only UserService; both give the same
// error. The empty pattern list shows that a refused module leaves no routes behind.
TEST(AuthModule, RequiresConfigAndUserService) {
  config::Config conf;
  http::Router router;
  for (ModuleDeps deps : {ModuleDeps{}, ModuleDeps{.Config = &conf}}) {
    auto m = NewAuthModule(router, deps);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "auth: module requires Config and UserService");
  }
  EXPECT_TRUE(router.Patterns().empty());
}

// The user and authentication modules on one router and a fresh database, with the standard log
// captured.
class AuthFixture : public ::testing::Test {
 protected:
  // Called by the SetUp of each derived fixture with its cookie setting. It writes only the
  // secret, the cookie flag and the client URL into conf_, so other settings made before the call
  // are kept. The ASSERT lines leave this method alone, not the test that follows.
  void setUp(bool secure_cookies) {
    log::SetSink([this](std::string_view line) {
      // Requests may run on several threads, as in the simultaneous registrations, so the captured
      // lines are guarded.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(20));  // without "YYYY/MM/DD HH:MM:SS "
    });
    auto created = testing::TestDatabase::Create();
    ASSERT_TRUE(created) << created.error().Message();
    database_ = std::move(*created);
    auto opened = db::Db::Open(database_->Dsn());
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = std::move(*opened);
    conf_.Auth.Secret = kSecret;
    conf_.Auth.SecureCookies = secure_cookies;
    conf_.Network.ClientUrl = "http://front.test";
    // The user module comes first, because the authentication module needs its UserService. This
    // order also fixes the order of the routes that RoutesInTableOrder expects.
    auto users = user::NewUserModule(router_, {.Config = &conf_, .Db = db_.get()});
    ASSERT_TRUE(users) << users.error().Message();
    users_ = std::move(*users);
    auto m = NewAuthModule(router_, {.Config = &conf_, .UserService = users_.UserService});
    ASSERT_TRUE(m) << m.error().Message();
    auth_ = std::move(*m);
  }
  // The sink captures this fixture, so it must be removed before the fixture is destroyed; a later
  // log line would otherwise call into a dead object.
  void TearDown() override { log::SetSink({}); }

  // An empty cookie or origin means that the header is not sent at all, which differs from a
  // header with an empty value.
  testing::Recorder post(std::string_view path, std::string body = {},
                         const std::string& cookie = {}, const std::string& origin = {}) const {
    http::Request r = testing::NewRequest("POST", path, std::move(body));
    if (!cookie.empty()) r.Header.Set("Cookie", cookie);
    if (!origin.empty()) r.Header.Set("Origin", origin);
    testing::Recorder w;
    router_.ServeHTTP(w, r);
    return w;
  }

  // Registers and returns the answer's refresh token.
  std::string registerUser(std::string_view email, std::string_view password = "password-1") {
    testing::Recorder w = post("/auth/register", credentials(email, password));
    EXPECT_EQ(w.Status(), 201) << w.Body();
    // An error answer is plain text, which the JSON parser would reject with an exception. The
    // failure is already recorded, so the caller gets an empty token.
    if (w.Status() != 201) return {};
    return std::string(boost::json::parse(w.Body()).at("refreshToken").as_string());
  }

  // The condition goes into the SQL text as it stands, so pass only fixed text from a test. A
  // failed query returns -1, which no real count can equal.
  std::int64_t rows(std::string_view where = "true") {
    auto row = db_->QueryOne(fmt::format("SELECT count(*) FROM users WHERE {}", where));
    EXPECT_TRUE(row) << row.error().Message();
    return row ? (*row)[0].as<std::int64_t>() : -1;
  }

  std::vector<std::string> lines() {
    // The copy is made under the lock, so the caller can inspect it while other threads still log.
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The refresh cookie carries `token` and expires one day after the request.
  void expectRefreshCookie(const testing::Recorder& w, const std::string& token,
                           const std::string& date_before, const std::string& date_after) const {
    // Expires has a resolution of one second, and the clock may tick while the request runs. The
    // caller therefore takes the date before and after, and either one is accepted. ElementsAre
    // also demands that there is exactly one Set-Cookie header.
    auto header = [&](const std::string& date) {
      return "refreshToken=" + token + "; Path=/; Expires=" + date + "; HttpOnly; " +
             (conf_.Auth.SecureCookies ? "Secure; SameSite=None" : "SameSite=Lax");
    };
    EXPECT_THAT(w.SentHeader().Values("Set-Cookie"),
                AnyOf(ElementsAre(header(date_before)), ElementsAre(header(date_after))));
  }
  void expectClearingCookie(const testing::Recorder& w) const {
    EXPECT_THAT(w.SentHeader().Values("Set-Cookie"),
                ElementsAre(conf_.Auth.SecureCookies ? kClearSecure : kClearLax));
  }

  // Uses the same AddDays as the cookie tests, so the expected date follows the local calendar day
  // and not a fixed 24 hours.
  static std::string tomorrow() {
    return FormatHTTPDate(AddDays(std::chrono::system_clock::now(), 1));
  }

  // Members are destroyed from the last to the first, so the order matters: the modules go before
  // the router, configuration and Db they were built with, and the Db closes before its test
  // database goes. The mutex and the lines go first of all, which is why TearDown has to remove
  // the sink before that.
  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<db::Db> db_;
  config::Config conf_;
  http::Router router_;
  user::Module users_;
  Module auth_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An answer that carries a user and a fresh pair, never a password.
void expectAuthUser(const testing::Recorder& w, int status, std::string_view email,
                    const enums::Roles& roles) {
  // A failed ASSERT ends only this helper; the calling test carries on.
  ASSERT_EQ(w.Status(), status) << w.Body();
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_THAT(w.Body(), ::testing::Not(::testing::HasSubstr("password")));
  boost::json::value v = boost::json::parse(w.Body());
  EXPECT_THAT(keys(v), ElementsAre("user", "accessToken", "refreshToken"));
  const boost::json::value& u = v.at("user");
  EXPECT_THAT(keys(u),
              ElementsAre("id", "createdAt", "updatedAt", "email", "name", "avatarPath", "roles"));
  EXPECT_EQ(u.at("email"), boost::json::value(email));
  EXPECT_EQ(u.at("name"), "");
  EXPECT_EQ(u.at("avatarPath"), "");
  // Both tokens are parsed with the test's own codec, which ties them to the configured secret.
  // The access token must name the user shown in the body, and both tokens must carry the expected
  // roles.
  const jwt::JWT codec = jwt::NewJWT(kSecret);
  auto access = codec.Parse(v.at("accessToken").as_string());
  auto refresh = codec.Parse(v.at("refreshToken").as_string());
  ASSERT_TRUE(access && refresh);
  EXPECT_EQ(access->Type, "access");
  EXPECT_EQ(refresh->Type, "refresh");
  EXPECT_EQ(access->Id, u.at("id").to_number<std::uint64_t>());
  EXPECT_EQ(access->Rights, roles);
  EXPECT_EQ(refresh->Rights, roles);
}

// Throws if the body is not JSON or the member is missing or no string, so call it once the answer
// has been checked.
std::string field(const testing::Recorder& w, std::string_view name) {
  return std::string(boost::json::parse(w.Body()).at(name).as_string());
}

// The parameter is the SecureCookies setting, so each test here runs once with Secure;
// SameSite=None and once with SameSite=Lax.
class AuthCookieTest : public AuthFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { setUp(GetParam()); }
};

// The cookie must hold the same refresh token as the body. The stored password is checked through
// Validate, because the column holds a bcrypt hash and a plain comparison could not match.
TEST_P(AuthCookieTest, RegisterAnswers201WithTheRefreshCookie) {
  const std::string before = tomorrow();
  testing::Recorder w = post("/auth/register", credentials("ann@example.com", "password-1"));
  const std::string after = tomorrow();
  expectAuthUser(w, 201, "ann@example.com", enums::Roles{{"USER"}});
  expectRefreshCookie(w, field(w, "refreshToken"), before, after);

  auto stored = db_->QueryOne("SELECT password FROM users WHERE email = 'ann@example.com'");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE(password::Validate((*stored)[0].c_str(), "password-1"));
}

// The two calls of tomorrow() bracket the request and not the registration, whose hashing takes
// time of its own.
TEST_P(AuthCookieTest, LoginAnswers200WithTheRefreshCookie) {
  registerUser("ann@example.com");
  const std::string before = tomorrow();
  testing::Recorder w = post("/auth/login", credentials("ann@example.com", "password-1"));
  const std::string after = tomorrow();
  expectAuthUser(w, 200, "ann@example.com", enums::Roles{{"USER"}});
  expectRefreshCookie(w, field(w, "refreshToken"), before, after);
}

// The refresh cookie stands second in the header, after an unrelated one, so the service has to
// pick it out by name. No body is sent.
TEST_P(AuthCookieTest, AccessTokenReplacesTheRefreshCookie) {
  const std::string token = registerUser("ann@example.com");
  const std::string before = tomorrow();
  testing::Recorder w = post("/auth/access-token", "", "theme=dark; refreshToken=" + token);
  const std::string after = tomorrow();
  expectAuthUser(w, 200, "ann@example.com", enums::Roles{{"USER"}});
  expectRefreshCookie(w, field(w, "refreshToken"), before, after);
}

// The refused access token has the same secret, id and roles as the valid refresh token; only its
// type differs, so the type must be what refuses it.
TEST_P(AuthCookieTest, AccessTokenFailuresClearTheCookie) {
  const std::string refresh = registerUser("ann@example.com");
  auto data = jwt::NewJWT(kSecret).Parse(refresh);
  ASSERT_TRUE(data);
  auto access =
      jwt::NewJWT(kSecret).Create({.Id = data->Id, .Rights = data->Rights, .Type = "access"}, "1h");
  ASSERT_TRUE(access);
  struct Case {
    std::string_view name;
    std::string cookie;
    std::string body;
  };
  // The capital letter matters: "Unauthorized" answers a request without a refreshToken cookie,
  // "unauthorized" one whose cookie is there but not accepted. An empty value counts as present.
  const Case cases[] = {
      {"NoCookie", "", "Unauthorized"},
      {"OtherCookieOnly", "theme=dark", "Unauthorized"},
      {"EmptyValue", "refreshToken=", "unauthorized"},
      {"NotAToken", "refreshToken=abc", "unauthorized"},
      {"AccessTokenRefused", "refreshToken=" + *access, "unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Recorder w = post("/auth/access-token", "", c.cookie);
    EXPECT_EQ(w.Status(), 401);
    EXPECT_EQ(w.Body(), c.body + "\n");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    expectClearingCookie(w);
  }
  // A refused token is the client's affair and leaves no log line.
  EXPECT_THAT(lines(), IsEmpty());
}

// Logout needs no cookie and no session: without either it still answers true and sends the
// clearing cookie.
TEST_P(AuthCookieTest, LogoutAnswersTrueAndClearsTheCookie) {
  testing::Recorder w = post("/auth/logout");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "true\n");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  expectClearingCookie(w);
}

INSTANTIATE_TEST_SUITE_P(SecureCookies, AuthCookieTest, ::testing::Bool(),
                         [](const auto& param_info) {
                           return param_info.param ? "Secure" : "Lax";
                         });

class AuthHandlerTest : public AuthFixture {
 protected:
  void SetUp() override { setUp(false); }
};

// The patterns come back in the order of registration: those of the user module, which setUp
// builds first, and then those of this one.
TEST_F(AuthHandlerTest, RoutesInTableOrder) {
  EXPECT_THAT(router_.Patterns(),
              ElementsAre("GET /users/profile", "GET /users/list", "POST /auth/login",
                          "POST /auth/register", "POST /auth/access-token", "POST /auth/logout"));
}

// A page on another site can post a plain form to these routes without a pre-flight; it must
// neither sign the browser into another account nor sign it out.
TEST_F(AuthHandlerTest, ForeignOriginsAreRefusedOnEveryCookieRoute) {
  const std::string token = registerUser("ann@example.com");
  struct Case {
    std::string_view path;
    std::string body, cookie;
  };
  const Case cases[] = {
      {"/auth/login", credentials("ann@example.com", "password-1"), ""},
      {"/auth/register", credentials("bob@example.com", "password-1"), ""},
      {"/auth/access-token", "", "refreshToken=" + token},
      {"/auth/logout", "", "refreshToken=" + token},
  };
  for (const Case& c : cases) {
    for (const std::string origin : {"http://evil.example", "null", "https://front.test"}) {
      SCOPED_TRACE(std::string(c.path) + " from " + origin);
      testing::Recorder w = post(c.path, c.body, c.cookie, origin);
      EXPECT_EQ(w.Status(), 403);
      EXPECT_EQ(w.Body(), "Forbidden\n");
      // This holds for logout too: a refused request must not clear the cookie either.
      EXPECT_FALSE(w.SentHeader().Has("Set-Cookie"));
    }
  }
  // Ann was registered before the loop; the three attempts to register bob add nothing.
  EXPECT_EQ(rows(), 1) << "a refused registration stores nobody";

  // The front end and the service's own pages (the request's Host) still sign in.
  for (const std::string origin : {"http://front.test", "http://example.test"}) {
    SCOPED_TRACE(origin);
    testing::Recorder w =
        post("/auth/login", credentials("ann@example.com", "password-1"), "", origin);
    EXPECT_EQ(w.Status(), 200) << w.Body();
    EXPECT_TRUE(w.SentHeader().Has("Set-Cookie"));
  }
  EXPECT_THAT(lines(), IsEmpty());
}

// The second request brings another password, which makes no difference: the address alone
// decides.
TEST_F(AuthHandlerTest, RegisterOfAnExactlyTakenAddressIs409) {
  registerUser("ann@example.com");
  testing::Recorder w = post("/auth/register", credentials("ann@example.com", "other-pass"));
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(w.Body(), "user exist\n");
  EXPECT_FALSE(w.SentHeader().Has("Set-Cookie"));

  registerUser("Ann@example.com");  // another letter case is another address
  EXPECT_EQ(rows(), 2);
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(AuthHandlerTest, RequestRulesAnswer422WithoutACookie) {
  registerUser("ann@example.com");
  struct Case {
    std::string_view name, path;
    std::string body;
  };
  // The lengths sit just outside what is accepted: 7 characters are too few for a login, 73 too
  // many for a registration. The bob cases must store nothing, so the count stays at ann's one
  // row.
  const Case cases[] = {
      {"LoginSevenCharacterPassword", "/auth/login", credentials("ann@example.com", "1234567")},
      {"RegisterBadEmail", "/auth/register", credentials("not-an-address", "password-1")},
      {"RegisterNoPassword", "/auth/register", R"({"email":"bob@example.com"})"},
      {"RegisterPasswordOf73", "/auth/register",
       credentials("bob@example.com", std::string(73, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Recorder w = post(c.path, c.body);
    EXPECT_EQ(w.Status(), 422);
    EXPECT_THAT(w.Body(), ::testing::HasSubstr(R"("message":"validation failed")"));
    EXPECT_FALSE(w.SentHeader().Has("Set-Cookie"));
  }
  EXPECT_EQ(rows(), 1);
}

// The request rules count characters and bcrypt counts bytes, so this password gets past the 422
// and fails only while it is hashed. The client sees a general message, the log has the cause, and
// no user is stored.
TEST_F(AuthHandlerTest, PasswordOfMoreThan72BytesFailsHashing) {
  std::string two_byte;
  for (int i = 0; i < 72; ++i) two_byte += "é";  // passes max=72 characters, 144 bytes
  testing::Recorder w = post("/auth/register", credentials("ann@example.com", two_byte));
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "Internal Server Error\n");
  EXPECT_FALSE(w.SentHeader().Has("Set-Cookie"));
  EXPECT_THAT(lines(), ElementsAre("auth: bcrypt: password length exceeds 72 bytes\n"));
  EXPECT_EQ(rows(), 0);
}

// The three cases are a wrong password, an unknown address, and a known address in other letter
// case, which counts as unknown. The same answer for all of them does not reveal which addresses
// are registered.
TEST_F(AuthHandlerTest, WrongPasswordAndUnknownEmailGiveOneAnswer) {
  registerUser("ann@example.com");
  for (const std::string& body :
       {credentials("ann@example.com", "password-2"), credentials("bob@example.com", "password-1"),
        credentials("ANN@example.com", "password-1")}) {
    SCOPED_TRACE(body);
    testing::Recorder w = post("/auth/login", body);
    EXPECT_EQ(w.Status(), 401);
    EXPECT_EQ(w.Body(), "wrong email or password\n");
    EXPECT_FALSE(w.SentHeader().Has("Set-Cookie"));
  }
  EXPECT_THAT(lines(), IsEmpty());
}

// The token itself is still valid and only its user is gone. That is treated as an internal error
// and logged, unlike the 401 for a bad token, but the cookie is cleared all the same.
TEST_F(AuthHandlerTest, AccessTokenOfADeletedUserIs500) {
  const std::string token = registerUser("ann@example.com");
  database_->Apply("DELETE FROM users");
  testing::Recorder w = post("/auth/access-token", "", "refreshToken=" + token);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "Internal Server Error\n");
  expectClearingCookie(w);
  EXPECT_THAT(lines(), ElementsAre("auth: record not found\n"));
}

// The roles change after the token was issued, so the token still says USER only; the answer must
// show the roles of the database. A malformed body and a useless Authorization header are sent
// along to show that neither is looked at.
TEST_F(AuthHandlerTest, AccessTokenReadsOnlyTheCookieAndTheCurrentRoles) {
  const std::string token = registerUser("ann@example.com");
  database_->Apply("UPDATE users SET roles = '{USER,ADMIN}'");
  http::Request r = testing::NewRequest("POST", "/auth/access-token", "{not json");
  r.Header.Set("Cookie", "refreshToken=" + token);
  r.Header.Set("Authorization", "Bearer garbage");
  testing::Recorder w;
  router_.ServeHTTP(w, r);
  expectAuthUser(w, 200, "ann@example.com", enums::Roles{{"USER", "ADMIN"}});

  // The new access token opens the administrators' list at once.
  http::Request list = testing::NewRequest("GET", "/users/list");
  // The list is closed to a plain USER, so a 200 shows that the roles inside the new access token
  // are the current ones.
  list.Header.Set("Authorization", "Bearer " + field(w, "accessToken"));
  testing::Recorder listed;
  router_.ServeHTTP(listed, list);
  EXPECT_EQ(listed.Status(), 200) << listed.Body();
}

// Small limits, so that the thresholds are reached in a few hashes.
class AuthThrottleTest : public AuthFixture {
 protected:
  // The limits and the proxy must be in conf_ before setUp builds the modules from it. The users
  // can be registered only afterwards, when the routes exist.
  void SetUp() override {
    conf_.Auth.LoginFailuresPerEmail = 3;
    conf_.Auth.LoginFailuresPerClient = 5;
    conf_.Network.TrustedProxies = {"10.0.0.1"};
    setUp(false);
    registerUser("ann@example.com");
    registerUser("bob@example.com");
  }

  // The peer is given as address and port, as a connection would report it. An empty forwarded
  // value sends no X-Forwarded-For header.
  testing::Recorder login(std::string_view email, std::string_view password,
                          std::string peer = "192.0.2.1:1234", std::string forwarded = {}) const {
    http::Request r = testing::NewRequest("POST", "/auth/login", credentials(email, password));
    r.RemoteAddr = std::move(peer);
    if (!forwarded.empty()) r.Header.Set("X-Forwarded-For", std::move(forwarded));
    testing::Recorder w;
    router_.ServeHTTP(w, r);
    return w;
  }
};

// The window of 15 minutes is 900 seconds; 899 is accepted because a second may have passed since
// it began.
void expectTooManyAttempts(const testing::Recorder& w) {
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(w.Body(), "too many attempts\n");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(w.SentHeader().Get("Retry-After"), AnyOf("899", "900"));  // the window is 15 min
  EXPECT_FALSE(w.SentHeader().Has("Set-Cookie"));
}

// Three failures reach the limit of 3 for one address, so the fourth attempt is refused whatever
// its password.
TEST_F(AuthThrottleTest, AnAddressPastItsFailuresIsRefusedBeforeHashing) {
  std::chrono::steady_clock::duration failed_took{};
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(login("ann@example.com", "password-2").Status(), 401) << i;
    failed_took = std::chrono::steady_clock::now() - start;
  }
  // Even the right password is refused now: it is not checked at all, so a refusal costs a
  // small fraction of one hash.
  std::chrono::steady_clock::duration refused_took = std::chrono::hours(1);
  // The shortest of three refusals is kept, so that one slow moment of the machine does not spoil
  // the comparison. The starting value of one hour is replaced by the first measurement.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    testing::Recorder w = login("ann@example.com", "password-1");
    refused_took = std::min(refused_took, std::chrono::steady_clock::now() - start);
    expectTooManyAttempts(w);
  }
  // With a failed login of 60 ms, for example, a refusal would have to take less than 15 ms.
  EXPECT_LT(refused_took * 4, failed_took);
  // From another client as well: the limit is the address's.
  expectTooManyAttempts(login("ann@example.com", "password-1", "198.51.100.7:1234"));

  // Other addresses are not affected, from this client or another.
  EXPECT_EQ(login("bob@example.com", "password-1").Status(), 200);
  // Ann's three failures and carol's one make 4 for the first client, under its limit of 5. The
  // three refusals were not added: with them the count would have been 6 before bob's first login,
  // and he would have been refused.
  EXPECT_EQ(login("bob@example.com", "password-1", "198.51.100.7:1234").Status(), 200);
  EXPECT_EQ(login("carol@example.com", "password-1").Status(), 401);
  EXPECT_THAT(lines(), IsEmpty());
}

// Without the reset, the two early failures and the first of the later ones would make 3, and the
// second later attempt would already be refused.
TEST_F(AuthThrottleTest, SuccessResetsTheAddressCount) {
  for (int i = 0; i < 2; ++i) EXPECT_EQ(login("ann@example.com", "password-2").Status(), 401);
  EXPECT_EQ(login("ann@example.com", "password-1").Status(), 200);
  // The later failures come from another client on purpose. From the first one they would add up
  // to 2 + 3 = 5 and reach the client limit, and the final refusal would not show which limit
  // caused it.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(login("ann@example.com", "password-2", "198.51.100.7:1").Status(), 401) << i;
  expectTooManyAttempts(login("ann@example.com", "password-1", "198.51.100.7:1"));
}

// Every guess uses a new address, so the limit of 3 per address is never reached and only the
// client's count can refuse. Four failures, a success and a fifth failure reach 5; had the success
// cleared the count, bob's next login would be let in. From another client it is.
TEST_F(AuthThrottleTest, AClientPastItsFailuresIsRefusedForEveryAddress) {
  // Unknown addresses count as failures too, and signing in to an account of one's own does not
  // wipe the client's count.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(login(fmt::format("guess{}@example.com", i), "password-1").Status(), 401) << i;
  EXPECT_EQ(login("bob@example.com", "password-1").Status(), 200);
  EXPECT_EQ(login("guess4@example.com", "password-1").Status(), 401);
  expectTooManyAttempts(login("bob@example.com", "password-1"));
  EXPECT_EQ(login("bob@example.com", "password-1", "192.0.2.2:1234").Status(), 200);
}

TEST_F(AuthThrottleTest, ForwardedForCountsOnlyFromATrustedProxy) {
  // Sent by the client itself, the header changes nothing: five failures are the peer's.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(login(fmt::format("carol{}@example.com", i), "password-1", "192.0.2.1:1234",
                    fmt::format("198.51.100.{}", i))
                  .Status(),
              401)
        << i;
  expectTooManyAttempts(login("bob@example.com", "password-1", "192.0.2.1:1234", "198.51.100.99"));

  // Behind the proxy, each forwarded client has its own count, and what a client writes in
  // front of the proxy's entry does not move it to another.
  const std::string proxy = "10.0.0.1:4000";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(
        login(fmt::format("dave{}@example.com", i), "password-1", proxy, "198.51.100.7").Status(),
        401)
        << i;
  expectTooManyAttempts(login("bob@example.com", "password-1", proxy, "198.51.100.7"));
  expectTooManyAttempts(login("bob@example.com", "password-1", proxy, "203.0.113.1, 198.51.100.7"));
  EXPECT_EQ(login("bob@example.com", "password-1", proxy, "198.51.100.8").Status(), 200);
}

// Sixteen threads register one address at once. Exactly one may win; the others must get the same
// 409 as for an address taken long before, and not a logged server error.
TEST_F(AuthHandlerTest, SimultaneousRegistrationsOfOneAddressStoreOneUser) {
  constexpr int kThreads = 16;
  std::vector<int> statuses(kThreads);
  std::vector<std::string> bodies(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread writes only its own elements of the two vectors, so they need no lock.
    threads.emplace_back([&, i] {
      http::Request r = testing::NewRequest(
          "POST", "/auth/register", credentials("race@example.com", fmt::format("password-{}", i)));
      testing::Recorder w;
      // The request is built before this point, so all threads enter the router as close together
      // as possible.
      start.arrive_and_wait();
      router_.ServeHTTP(w, r);
      statuses[i] = w.Status();
      bodies[i] = w.Body();
    });
  }
  // The results may be read only after every thread has ended.
  for (std::thread& t : threads) t.join();

  int created = 0, refused = 0;
  for (int i = 0; i < kThreads; ++i) {
    // Any other answer, such as a 500, is counted on neither side, and the sums below then fail.
    if (statuses[i] == 201) ++created;
    if (statuses[i] == 409 && bodies[i] == "user exist\n") ++refused;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, kThreads - 1);
  EXPECT_EQ(rows("email = 'race@example.com'"), 1);
  EXPECT_THAT(lines(), IsEmpty());
}

}  // namespace
}  // namespace quillon::auth
