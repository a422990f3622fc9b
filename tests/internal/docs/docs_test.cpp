// The documentation routes through the real router: headers, and bodies that are the texts of
// the source tree byte for byte.
#include "internal/docs/docs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/http/router.hpp"
#include "support/recorder.hpp"

namespace quillon::docs {
namespace {

using ::testing::HasSubstr;

// Reads the file when the test runs, in binary mode so that no line ending is translated. A file
// that cannot be opened gives an empty string, so the caller must check for that.
std::string sourceText(const std::string& name) {
  std::ifstream in(std::string(QUILLON_SOURCE_DIR) + "/src/internal/docs/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DocsRoutes : public ::testing::Test {
 protected:
  // The routes can be registered here because router_, though declared further down, is built
  // before the constructor body runs.
  DocsRoutes() { NewDocsModule(router_); }

  testing::Recorder call(const std::string& method, const std::string& target) {
    testing::Recorder rec;
    http::Request r = testing::NewRequest(method, target);
    router_.ServeHTTP(rec, r);
    return rec;
  }

  http::Router router_;
};

struct PageCase {
  std::string name, target, content_type, source;
};

// Adds the parameter to the plain fixture, so DocsRoutes stays usable with TEST_F.
class DocsPages : public DocsRoutes, public ::testing::WithParamInterface<PageCase> {};

TEST_P(DocsPages, AnswerTheBuiltInTextUncached) {
  const PageCase& c = GetParam();
  std::string want = sourceText(c.source);
  // Without this stop, an unreadable source file would match an empty body and the test would
  // pass.
  ASSERT_FALSE(want.empty()) << "cannot read src/internal/docs/" << c.source;
  for (const char* method : {"GET", "HEAD"}) {
    testing::Recorder rec = call(method, c.target);
    EXPECT_EQ(rec.Status(), 200) << method;
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), c.content_type) << method;
    EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "no-cache") << method;
    // The server drops the body of a HEAD answer; the handler writes it all the same.
    EXPECT_TRUE(rec.Body() == want) << method << ": body differs from " << c.source;
  }
}

INSTANTIATE_TEST_SUITE_P(Docs, DocsPages,
                         ::testing::Values(PageCase{"Page", "/swagger", "text/html; charset=utf-8",
                                                    "swagger.html"},
                                           PageCase{"Document", "/swagger/openapi.yaml",
                                                    "application/yaml", "openapi.yaml"}),
                         [](const auto& param_info) { return param_info.param.name; });

// Neither a trailing slash nor a longer path falls back to the page. A known path with the wrong
// method is told apart from an unknown one: 405 with the allowed methods, not 404.
TEST_F(DocsRoutes, OnlyTheTwoExactPathsAnswer) {
  EXPECT_EQ(call("GET", "/swagger/").Status(), 404);
  EXPECT_EQ(call("GET", "/swagger/index.html").Status(), 404);
  testing::Recorder post = call("POST", "/swagger");
  EXPECT_EQ(post.Status(), 405);
  EXPECT_EQ(post.SentHeader().Get("Allow"), "GET, HEAD");
}

// Ties the address written in the page to the constant kSpecPath, so changing one without the
// other fails here.
TEST(DocsTexts, ThePageLoadsTheDocumentFromItsRoute) {
  EXPECT_THAT(SwaggerUI(), HasSubstr("url: \"" + std::string(kSpecPath) + "\""));
  EXPECT_TRUE(Spec().starts_with("openapi: 3.1.0\n"));
}

}  // namespace
}  // namespace quillon::docs
