#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/middleware/middleware.hpp"
#include "support/recorder.hpp"

namespace quillon::middleware {
namespace {

constexpr std::string_view kBody = R"({"email":"a@example.test","password":"password-1"})";

struct Outcome {
  bool next_called = false;
  int status = 0;
  std::string body;
  std::string unread;  // what was left of the request body afterwards
};

Outcome serve(std::string_view client_url, std::string_view host,
              const std::vector<std::string_view>& origins) {
  Outcome out;
  http::Handler h = RefuseForeignOrigins(client_url)([&](http::ResponseWriter& w, http::Request&) {
    out.next_called = true;
    (void)w.Write("next");
  });
  http::Request r = testing::NewRequest("POST", "/auth/login", std::string(kBody));
  r.Host = std::string(host);
  for (std::string_view o : origins) r.Header.Add("Origin", std::string(o));
  testing::Recorder w;
  h(w, r);
  out.status = w.Status();
  out.body = w.Body();
  out.unread = http::ReadAll(*r.Body).value_or("read failed");
  return out;
}

struct OriginCase {
  std::string_view name, client_url, host;
  std::vector<std::string_view> origins;
  bool allowed;
};

class RefuseForeignOriginsTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(RefuseForeignOriginsTest, PassesOnlyTheClientAndTheServiceItself) {
  const OriginCase& c = GetParam();
  Outcome got = serve(c.client_url, c.host, c.origins);
  EXPECT_EQ(got.next_called, c.allowed);
  if (c.allowed) {
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "next");
  } else {
    EXPECT_EQ(got.status, 403);
    EXPECT_EQ(got.body, "Forbidden\n");
    EXPECT_EQ(got.unread, kBody) << "a refused request's body stays unread";
  }
}

constexpr std::string_view kFront = "http://localhost:5173";
constexpr std::string_view kApi = "api.example:8080";

INSTANTIATE_TEST_SUITE_P(
    Middleware, RefuseForeignOriginsTest,
    ::testing::Values(
        OriginCase{"NoOrigin", kFront, kApi, {}, true},
        // The configured front end, compared as an origin.
        OriginCase{"Client", kFront, kApi, {"http://localhost:5173"}, true},
        OriginCase{"ClientConfiguredLoosely",
                   " HTTP://LocalHost:5173/ ",
                   kApi,
                   {"http://localhost:5173"},
                   true},
        OriginCase{"ClientHostCase", kFront, kApi, {"http://LOCALHOST:5173"}, true},
        OriginCase{"ClientDefaultPortInOrigin",
                   "https://front.example",
                   kApi,
                   {"https://front.example:443"},
                   true},
        OriginCase{"ClientDefaultPortConfigured",
                   "https://front.example:443",
                   kApi,
                   {"https://front.example"},
                   true},
        OriginCase{"ClientOtherScheme", kFront, kApi, {"https://localhost:5173"}, false},
        OriginCase{"ClientOtherPort", kFront, kApi, {"http://localhost:5174"}, false},
        OriginCase{"ClientPortDropped", kFront, kApi, {"http://localhost"}, false},
        OriginCase{"ClientSubdomain", kFront, kApi, {"http://evil.localhost:5173"}, false},
        OriginCase{"ClientAsPrefix", kFront, kApi, {"http://localhost:5173.evil.example"}, false},
        OriginCase{"ClientAsUserInfo", kFront, kApi, {"http://localhost:5173@evil.example"}, false},
        OriginCase{"ClientWithPath", kFront, kApi, {"http://localhost:5173/app"}, false},
        OriginCase{"ClientWithoutScheme", "localhost:5173", kApi, {"http://localhost:5173"}, false},
        // The service's own pages, by the Host the request came with.
        OriginCase{"Own", kFront, kApi, {"http://api.example:8080"}, true},
        OriginCase{"OwnBehindTls", kFront, kApi, {"https://api.example:8080"}, true},
        OriginCase{"OwnHostCase", kFront, "API.Example:8080", {"http://api.example:8080"}, true},
        OriginCase{"OwnOtherPort", kFront, kApi, {"http://api.example:8081"}, false},
        OriginCase{"OwnPortDropped", kFront, kApi, {"http://api.example"}, false},
        OriginCase{"OwnOtherScheme", kFront, kApi, {"ftp://api.example:8080"}, false},
        OriginCase{"OwnWithUserInfo", kFront, kApi, {"http://evil@api.example:8080"}, false},
        OriginCase{"OwnOtherHost", kFront, kApi, {"http://api.example.evil:8080"}, false},
        OriginCase{"HostWithoutPortHttp", kFront, "api.example", {"http://api.example"}, true},
        OriginCase{"HostWithoutPortHttps", kFront, "api.example", {"https://api.example"}, true},
        OriginCase{"HostWithoutPortDefaultWritten",
                   kFront,
                   "api.example",
                   {"http://api.example:80"},
                   true},
        OriginCase{
            "HostWithoutPortOtherPort", kFront, "api.example", {"http://api.example:8080"}, false},
        OriginCase{"HostWithoutPortCrossedDefault",
                   kFront,
                   "api.example",
                   {"http://api.example:443"},
                   false},
        OriginCase{
            "HostDefaultPortWritten", kFront, "api.example:443", {"https://api.example"}, true},
        OriginCase{"OwnIpv6", kFront, "[::1]:8080", {"http://[::1]:8080"}, true},
        OriginCase{"OtherIpv6", kFront, "[::1]:8080", {"http://[::2]:8080"}, false},
        OriginCase{"NoHost", kFront, "", {"http://api.example:8080"}, false},
        // What names no origin at all.
        OriginCase{"Null", kFront, kApi, {"null"}, false},
        OriginCase{"Empty", kFront, kApi, {""}, false},
        OriginCase{"NoClientConfigured", "", kApi, {"http://localhost:5173"}, false},
        OriginCase{"NullClientConfigured", "null", kApi, {"null"}, false},
        OriginCase{"PortOutOfRange", kFront, kApi, {"http://api.example:73616"}, false},
        // Every Origin header must pass.
        OriginCase{"TwoHeadersOneForeign",
                   kFront,
                   kApi,
                   {"http://localhost:5173", "http://evil.example"},
                   false},
        OriginCase{"TwoHeadersBothKnown",
                   kFront,
                   kApi,
                   {"http://localhost:5173", "http://api.example:8080"},
                   true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quillon::middleware
