// Signed, stateless tokens (HS256 JSON Web Tokens) carrying a user's id, roles and token kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/enums/enums.hpp"
#include "platform/error.hpp"

namespace quillon::jwt {

// "access" or "refresh"; Parse does not look at it, its callers do.
using TokenType = std::string;

// What a token carries.
struct Data {
  std::uint64_t Id = 0;
  enums::Roles Rights;
  TokenType Type;
};

// The token codec. Holds nothing but the secret, so it is cheap to build per request.
class JWT {
 public:
  std::string Secret;

  // A token valid for `expiresIn` ("1h", "720h") from now; fails for a bad duration text.
  Result<std::string> Create(const Data& data, std::string_view expiresIn) const;

  // The token's data when it is well formed, HS256-signed with Secret, unexpired and already
  // valid; nothing otherwise, without a reason.
  std::optional<Data> Parse(std::string_view token) const;
};

JWT NewJWT(std::string secret);

// A signed decimal duration with units, such as "1h", "1h30m", "-1.5s", "300ms" or "0".
// Units: ns, us (also µs, μs), ms, s, m, h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace quillon::jwt
