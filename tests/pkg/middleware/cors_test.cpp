#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_capture.hpp"
#include "pkg/middleware/middleware.hpp"
#include "platform/http/router.hpp"
#include "support/recorder.hpp"

namespace quillon::middleware {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NormalizeOrigin, TrimsSlashesAndCase) {
  EXPECT_EQ(normalizeOrigin(" \tHTTP://LocalHost:5173/// \n"), "http://localhost:5173");
  EXPECT_EQ(normalizeOrigin("https://a.example/app/"), "https://a.example/app");
  EXPECT_EQ(normalizeOrigin("///"), "");
  EXPECT_EQ(normalizeOrigin(" / "), "");
  EXPECT_EQ(normalizeOrigin(""), "");
}

using CorsWarningTest = LogCapture;

TEST_F(CorsWarningTest, OneWarningByFirstCondition) {
  const std::string empty =
      "⚠️  CORS: CLIENT_URL is empty — no cross-origin request will be allowed\n";
  const std::string wildcard =
      "⚠️  CORS: CLIENT_URL is \"*\" — a wildcard origin is not usable here, browsers reject "
      "it "
      "whenever credentials are allowed\n";
  struct Case {
    std::string_view client_url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", empty},
      {"   ", empty},
      {"///", empty},
      {"*", wildcard},
      {" */ ", wildcard},
      {"localhost:5173",
       "⚠️  CORS: CLIENT_URL \"localhost:5173\" has no scheme — an Origin header always "
       "carries "
       "one, so nothing will match it (did you mean \"http://localhost:5173\"?)\n"},
      {" Front.Example/ ",
       "⚠️  CORS: CLIENT_URL \" Front.Example/ \" has no scheme — an Origin header always "
       "carries "
       "one, so nothing will match it (did you mean \"http://front.example\"?)\n"},
      {"a\"b\\c",
       "⚠️  CORS: CLIENT_URL \"a\\\"b\\\\c\" has no scheme — an Origin header always carries "
       "one, so nothing will match it (did you mean \"http://a\"b\\c\"?)\n"},
      {"http://localhost:5173", std::nullopt},
      {"HTTPS://Front.Example/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_url);
    lines_.clear();
    Middleware m = CORS(c.client_url);
    EXPECT_TRUE(m);
    if (c.want) {
      EXPECT_THAT(lines_, ElementsAre(*c.want));
    } else {
      EXPECT_THAT(lines_, IsEmpty());
    }
  }
}

// What reached the next handler, and what the client got.
struct Outcome {
  bool next_called = false;
  int status = 0;
  std::string body;
  http::Headers header;
};

Outcome serve(std::string_view client_url, std::string method, std::string_view origin,
              http::Headers preset = {}) {
  Outcome out;
  http::Handler h = CORS(client_url)([&](http::ResponseWriter& w, http::Request&) {
    out.next_called = true;
    (void)w.Write("next");
  });
  testing::Recorder w;
  for (const auto& [name, value] : preset.All()) w.Header().Add(name, value);
  auto r = testing::NewRequest(std::move(method), "/api/projects");
  if (!origin.empty()) r.Header.Set("Origin", std::string(origin));
  h(w, r);
  out.status = w.Status();
  out.body = w.Body();
  out.header = w.SentHeader();
  return out;
}

class CorsTest : public LogCapture {};

TEST_F(CorsTest, AllowedOriginIsBlindToCaseAndSlashesAndEchoedAsSent) {
  for (std::string_view origin :
       {"http://localhost:5173", "HTTP://LOCALHOST:5173/", " http://localhost:5173// "}) {
    SCOPED_TRACE(origin);
    Outcome got = serve("http://LocalHost:5173/", "GET", origin);
    EXPECT_TRUE(got.next_called);
    EXPECT_EQ(got.header.Get("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(got.header.Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_THAT(got.header.Values("Vary"), ElementsAre("Origin"));
    EXPECT_FALSE(got.header.Has("Access-Control-Allow-Methods"));
  }
}

TEST_F(CorsTest, OtherOrNoOriginGetsOnlyVary) {
  struct Case {
    std::string_view client_url, method, origin;
  };
  const Case cases[] = {
      {"http://localhost:5173", "GET", ""},
      {"http://localhost:5173", "GET", "http://evil.example"},
      {"http://localhost:5173", "GET", "https://localhost:5173"},
      {"http://localhost:5173", "GET", "http://localhost:5173/app"},
      {"http://localhost:5173", "OPTIONS", "http://evil.example"},
      {"http://localhost:5173", "OPTIONS", ""},
      {"///", "GET", "/"},
      {"", "OPTIONS", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client_url) + " " + std::string(c.method) + " " +
                 std::string(c.origin));
    Outcome got = serve(c.client_url, std::string(c.method), c.origin);
    EXPECT_TRUE(got.next_called);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "next");
    ASSERT_EQ(got.header.All().size(), 1u);
    EXPECT_THAT(got.header.Values("Vary"), ElementsAre("Origin"));
  }
}

TEST_F(CorsTest, VaryAppendsToEarlierValue) {
  http::Headers preset;
  preset.Set("Vary", "Accept-Encoding");
  Outcome got = serve("http://localhost:5173", "GET", "", preset);
  EXPECT_THAT(got.header.Values("Vary"), ElementsAre("Accept-Encoding", "Origin"));
}

TEST_F(CorsTest, PreflightFromAllowedOriginAnsweredHere) {
  Outcome got = serve("http://localhost:5173", "OPTIONS", "http://localhost:5173");
  EXPECT_FALSE(got.next_called);
  EXPECT_EQ(got.status, 204);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.header.Get("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(got.header.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(got.header.Get("Access-Control-Allow-Methods"),
            "GET,POST,PUT,DELETE,PATCH,HEAD,OPTIONS");
  EXPECT_EQ(got.header.Get("Access-Control-Allow-Headers"),
            "authorization,content-type,content-length");
  EXPECT_EQ(got.header.Get("Access-Control-Max-Age"), "86400");
  EXPECT_THAT(got.header.Values("Vary"), ElementsAre("Origin"));
}

TEST_F(CorsTest, OnlyExactOptionsIsPreflight) {
  Outcome got = serve("http://localhost:5173", "options", "http://localhost:5173");
  EXPECT_TRUE(got.next_called);
  EXPECT_EQ(got.header.Get("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_FALSE(got.header.Has("Access-Control-Max-Age"));
}

// The service's own stack: CORS outermost, the request log inside it, then a router.
class CorsStackTest : public LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    router_.Handle("GET /api/projects",
                   [](http::ResponseWriter& w, http::Request&) { (void)w.Write("[]"); });
    handler_ = Chain({CORS("http://localhost:5173"), Logging})(router_.AsHandler());
  }
  testing::Recorder serve(std::string method, std::string_view target, std::string origin) {
    testing::Recorder w;
    auto r = testing::NewRequest(std::move(method), target);
    r.Header.Set("Origin", std::move(origin));
    handler_(w, r);
    return w;
  }
  http::Router router_;
  http::Handler handler_;
};

TEST_F(CorsStackTest, AllowedPreflightToAnyPathLeavesNoLogLine) {
  for (std::string_view target : {"/api/projects", "/no/such/path"}) {
    SCOPED_TRACE(target);
    lines_.clear();
    testing::Recorder w = serve("OPTIONS", target, "http://localhost:5173");
    EXPECT_EQ(w.Status(), 204);
    EXPECT_EQ(w.SentHeader().Get("Access-Control-Max-Age"), "86400");
    EXPECT_THAT(lines_, IsEmpty());
  }
}

TEST_F(CorsStackTest, PreflightFromOtherOriginReachesRouterAndLog) {
  testing::Recorder w = serve("OPTIONS", "/api/projects", "http://evil.example");
  EXPECT_EQ(w.Status(), 405);
  EXPECT_FALSE(w.SentHeader().Has("Access-Control-Allow-Origin"));
  EXPECT_THAT(w.SentHeader().Values("Vary"), ElementsAre("Origin"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], ::testing::StartsWith("405 OPTIONS /api/projects "));
}

}  // namespace
}  // namespace quillon::middleware
