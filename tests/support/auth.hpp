// The Authorization value a signed-in caller sends, for tests that go through the role guard.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/jwt/jwt.hpp"

namespace quillon::testing {

// "Bearer " and a token signed with `secret`, valid for an hour; `type` "refresh" makes one the
// guard must refuse.
inline std::string Bearer(std::string_view secret, std::vector<std::string> rights,
                          std::uint64_t id = 1, std::string type = "access") {
  auto token = jwt::NewJWT(std::string(secret))
                   .Create({.Id = id, .Rights = std::move(rights), .Type = std::move(type)}, "1h");
  EXPECT_TRUE(token) << token.error().Message();
  return "Bearer " + token.value_or("");
}

}  // namespace quillon::testing
