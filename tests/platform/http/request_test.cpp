#include "platform/http/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillon::http {
namespace {

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  using namespace std::string_literals;
  struct Want {
    std::string in, out;
  };
  for (const auto& [in, out] : {
           Want{"/a-b_c.d~e/$&+,:;=@", "/a-b_c.d~e/$&+,:;=@"},
           Want{"/a b?#%", "/a%20b%3F%23%25"},
           Want{"/caf\xC3\xA9", "/caf%C3%A9"},
           Want{"/a\0b"s, "/a%00b"},
       })
    EXPECT_EQ(EscapePath(in), out) << out;
}

TEST(Request, EscapedPathKeepsTheSentFormOnlyWhenItEncodesThePath) {
  Request r;
  ASSERT_TRUE(r.SetEscapedPath("/a%2Fb/%41"));
  EXPECT_EQ(r.Path, "/a/b/A");
  EXPECT_EQ(r.EscapedPath(), "/a%2Fb/%41");

  ASSERT_TRUE(r.SetEscapedPath("/plain/a%20b"));
  EXPECT_EQ(r.RawPath, "");
  EXPECT_EQ(r.EscapedPath(), "/plain/a%20b");

  // A sent form that no longer decodes to the path gives way to the canonical one.
  r.Path = "/other";
  r.RawPath = "/%6Fther/x";
  EXPECT_EQ(r.EscapedPath(), "/other");

  EXPECT_FALSE(r.SetEscapedPath("/bad%zz"));
  EXPECT_FALSE(r.SetEscapedPath("/bad%4"));
}

}  // namespace
}  // namespace quillon::http
