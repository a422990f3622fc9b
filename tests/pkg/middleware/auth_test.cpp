#include "pkg/middleware/auth.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "pkg/jwt/jwt.hpp"
#include "platform/http/router.hpp"
#include "support/recorder.hpp"

namespace quillon::middleware {
namespace {

using Roles = std::vector<enums::Role>;

TEST(HasRequiredRights, NeedsAnyOneOfTheRequiredRoles) {
  struct Case {
    std::string_view name;
    enums::Roles user;
    Roles required;
    bool want;
  };
  const Case cases[] = {
      {"NothingRequiredNullRights", std::nullopt, {}, true},
      {"NothingRequiredEmptyRights", Roles{}, {}, true},
      {"NullRights", std::nullopt, {"ADMIN"}, false},
      {"EmptyRights", Roles{}, {"ADMIN"}, false},
      {"OtherRole", Roles{"USER"}, {"ADMIN"}, false},
      {"HasIt", Roles{"USER", "ADMIN"}, {"ADMIN"}, true},
      {"AnyOfSeveral", Roles{"USER"}, {"ADMIN", "USER"}, true},
      {"CaseSensitive", Roles{"admin"}, {"ADMIN"}, false},
      {"NoTrimming", Roles{"ADMIN "}, {"ADMIN"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasRequiredRights(c.user, c.required), c.want);
  }
}

// A body that counts how often the handler tried to read it.
class CountingBody : public http::BodyReader {
 public:
  Result<std::size_t> Read(std::span<char>) override {
    ++reads;
    return 0;
  }
  int reads = 0;
};

constexpr std::string_view kSecret = "guard-secret";

std::string b64url(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A token over this payload text, signed with kSecret.
std::string signPayload(std::string_view payload) {
  std::string input = b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::int64_t inOneHour() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         3600;
}

std::string token(std::uint64_t id, enums::Roles rights, std::string type,
                  std::string_view secret = kSecret) {
  auto t = jwt::NewJWT(std::string(secret)).Create({id, std::move(rights), std::move(type)}, "1h");
  EXPECT_TRUE(t.has_value());
  return t.value_or("");
}

// A router with the guard on a no-rights route and two ADMIN routes, as the modules wire it.
class IsAuthedTest : public ::testing::Test {
 protected:
  IsAuthedTest() {
    config_.Auth.Secret = std::string(kSecret);
    router_.Handle("GET /users/profile", IsAuthed(record(), config_, {}));
    router_.Handle("GET /users/list", IsAuthed(record(), config_, {"ADMIN"}));
    router_.Handle("POST /projects", IsAuthed(record(), config_, {"ADMIN"}));
    // The same guard reached through the middleware the modules use.
    router_.Handle("DELETE /projects/{id}", RequireRoles(config_, {"ADMIN"})(record()));
  }

  // The handler notes that it ran, the id it found and reads the body.
  http::Handler record() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      ++calls_;
      const std::uint64_t* id = r.Ctx.Value<std::uint64_t>(ContextIdKey);
      seen_id_ = id == nullptr ? std::nullopt : std::optional<std::uint64_t>(*id);
      const ContextKey twin{"ContextIdKey"};
      twin_found_ = r.Ctx.Value<std::uint64_t>(twin) != nullptr;
      (void)http::ReadAll(*r.Body);
      (void)w.Write("ok");
    };
  }

  struct Outcome {
    int status;
    std::string body;
    http::Headers header;
    int calls;
    int body_reads;
  };

  Outcome serve(std::string method, std::string_view path,
                const std::vector<std::string>& authorization) {
    http::Request r = testing::NewRequest(std::move(method), path);
    for (const std::string& v : authorization) r.Header.Add("Authorization", v);
    auto body = std::make_shared<CountingBody>();
    r.Body = body;
    testing::Recorder w;
    calls_ = 0;
    router_.ServeHTTP(w, r);
    return {w.Status(), w.Body(), w.SentHeader(), calls_, body->reads};
  }

  config::Config config_;
  http::Router router_;
  int calls_ = 0;
  std::optional<std::uint64_t> seen_id_;
  bool twin_found_ = false;
};

TEST_F(IsAuthedTest, RefusesBeforeTheHandlerAndItsBody) {
  const std::string user = token(5, Roles{"USER"}, "access");
  const std::string admin = token(6, Roles{"ADMIN"}, "access");
  const std::string refresh = token(6, Roles{"ADMIN"}, "refresh");
  const std::string no_rights =
      signPayload(fmt::format(R"({{"exp":{},"id":8,"typ":"access"}})", inOneHour()));
  const std::string no_typ =
      signPayload(fmt::format(R"({{"exp":{},"id":8,"rights":["ADMIN"]}})", inOneHour()));
  const std::string expired =
      signPayload(R"({"exp":1000,"id":8,"rights":["ADMIN"],"typ":"access"})");
  const std::string no_exp = signPayload(R"({"id":8,"rights":["ADMIN"],"typ":"access"})");
  const std::string foreign = token(6, Roles{"ADMIN"}, "access", "another-secret");

  struct Case {
    std::string_view name;
    std::vector<std::string> authorization;
    std::string_view method, path;
    int status;
  };
  const Case cases[] = {
      {"NoHeader", {}, "GET", "/users/profile", 401},
      {"EmptyHeader", {""}, "GET", "/users/profile", 401},
      {"LowerCaseBearer", {"bearer " + admin}, "GET", "/users/profile", 401},
      {"UpperCaseBearer", {"BEARER " + admin}, "GET", "/users/profile", 401},
      {"BearerAlone", {"Bearer"}, "GET", "/users/profile", 401},
      {"BearerSpaceNothing", {"Bearer "}, "GET", "/users/profile", 401},
      {"TwoSpaces", {"Bearer  " + admin}, "GET", "/users/profile", 401},
      {"TabNotSpace", {"Bearer\t" + admin}, "GET", "/users/profile", 401},
      {"TrailingSpace", {"Bearer " + admin + " "}, "GET", "/users/profile", 401},
      {"OtherScheme", {"Basic " + admin}, "GET", "/users/profile", 401},
      {"TokenAlone", {admin}, "GET", "/users/profile", 401},
      {"Garbage", {"Bearer abc.def.ghi"}, "GET", "/users/profile", 401},
      {"RefreshOnNoRightsRoute", {"Bearer " + refresh}, "GET", "/users/profile", 401},
      {"RefreshOnAdminRoute", {"Bearer " + refresh}, "GET", "/users/list", 401},
      {"NoTyp", {"Bearer " + no_typ}, "GET", "/users/list", 401},
      {"Expired", {"Bearer " + expired}, "GET", "/users/list", 401},
      {"NoExp", {"Bearer " + no_exp}, "GET", "/users/list", 401},
      {"OtherSecret", {"Bearer " + foreign}, "GET", "/users/list", 401},
      {"FirstHeaderCounts", {"Bearer x", "Bearer " + admin}, "GET", "/users/list", 401},
      {"UserOnAdminRoute", {"Bearer " + user}, "GET", "/users/list", 403},
      {"UserPostsToAdminRoute", {"Bearer " + user}, "POST", "/projects", 403},
      {"NoRightsMemberOnAdminRoute", {"Bearer " + no_rights}, "POST", "/projects", 403},
      {"NoHeaderOnPost", {}, "POST", "/projects", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = serve(std::string(c.method), c.path, c.authorization);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.status == 401 ? "Unauthorized\n" : "Forbidden\n");
    EXPECT_EQ(out.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(out.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(out.calls, 0);
    EXPECT_EQ(out.body_reads, 0);
  }
}

TEST_F(IsAuthedTest, PassesTheIdThroughTheContext) {
  const std::string user = token(5, Roles{"USER"}, "access");
  const std::string both = token(9, Roles{"USER", "ADMIN"}, "access");
  const std::string no_rights =
      signPayload(fmt::format(R"({{"exp":{},"id":8,"typ":"access"}})", inOneHour()));
  struct Case {
    std::string_view name;
    std::vector<std::string> authorization;
    std::string_view method, path;
    std::uint64_t id;
  };
  const Case cases[] = {
      {"UserOnNoRightsRoute", {"Bearer " + user}, "GET", "/users/profile", 5},
      {"UserAndAdminOnAdminRoute", {"Bearer " + both}, "GET", "/users/list", 9},
      {"AdminPosts", {"Bearer " + both}, "POST", "/projects", 9},
      {"NoRightsMemberOnNoRightsRoute", {"Bearer " + no_rights}, "GET", "/users/profile", 8},
      {"HeadThroughGet", {"Bearer " + user}, "HEAD", "/users/profile", 5},
      {"LaterHeadersIgnored", {"Bearer " + user, "Bearer x"}, "GET", "/users/profile", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_id_.reset();
    twin_found_ = true;
    const Outcome out = serve(std::string(c.method), c.path, c.authorization);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "ok");
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.body_reads, 1);
    EXPECT_EQ(seen_id_, c.id);
    EXPECT_FALSE(twin_found_) << "a key with the same name must not read the id";
  }
}

TEST_F(IsAuthedTest, RequireRolesAnswersAsTheGuardDoes) {
  const std::string user = token(5, Roles{"USER"}, "access");
  const std::string admin = token(6, Roles{"ADMIN"}, "access");
  const std::string refresh = token(6, Roles{"ADMIN"}, "refresh");
  const std::vector<std::vector<std::string>> authorizations = {
      {}, {"bearer " + admin}, {"Bearer " + refresh}, {"Bearer " + user}, {"Bearer " + admin},
  };
  for (const auto& authorization : authorizations) {
    SCOPED_TRACE(authorization.empty() ? "no header" : authorization.front());
    seen_id_.reset();
    const Outcome direct = serve("POST", "/projects", authorization);
    const std::optional<std::uint64_t> direct_id = seen_id_;
    seen_id_.reset();
    const Outcome wrapped = serve("DELETE", "/projects/1", authorization);
    EXPECT_EQ(wrapped.status, direct.status);
    EXPECT_EQ(wrapped.body, direct.body);
    EXPECT_EQ(wrapped.calls, direct.calls);
    EXPECT_EQ(wrapped.body_reads, direct.body_reads);
    EXPECT_EQ(seen_id_, direct_id);
  }
  // Each wrapped route keeps its own guard, and the secret is still read per request.
  config_.Auth.Secret = "rotated";
  EXPECT_EQ(serve("DELETE", "/projects/1", {"Bearer " + admin}).status, 401);
}

TEST_F(IsAuthedTest, ReadsTheSecretOnEveryRequest) {
  const std::string old_token = token(5, Roles{"ADMIN"}, "access");
  EXPECT_EQ(serve("GET", "/users/list", {"Bearer " + old_token}).status, 200);

  config_.Auth.Secret = "rotated";
  EXPECT_EQ(serve("GET", "/users/list", {"Bearer " + old_token}).status, 401);
  EXPECT_EQ(serve("GET", "/users/list", {"Bearer " + token(5, Roles{"ADMIN"}, "access", "rotated")})
                .status,
            200);
}

}  // namespace
}  // namespace quillon::middleware
