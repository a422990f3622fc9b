/*
 * Parses decimal text into a 64-bit id and writes the error answer when a path value is not one.
 */
#include "pkg/req/path_id.hpp"

#include <limits>

namespace quillon::req {

std::optional<std::uint64_t> ParseUint64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently: after
    // 1844674407370955161 a digit 5 still fits and a 6 does not.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> PathId(http::ResponseWriter& w, const http::Request& r,
                                    std::string_view name) {
  auto id = ParseUint64(r.PathValue(name));
  if (!id) http::WriteError(w, "invalid id", 400);
  return id;
}

}  // namespace quillon::req
