/*
 * Turns a cookie's fields into a Set-Cookie value and works out its expiry date.
 */
#include "internal/auth/cookie.hpp"

#include <fmt/format.h>

#include <ctime>

namespace quillon::auth {

std::string Cookie::String() const {
  std::string out = Name + "=" + Value;
  if (!Path.empty()) out += "; Path=" + Path;
  if (Expires) out += "; Expires=" + FormatHTTPDate(*Expires);
  if (MaxAge) out += fmt::format("; Max-Age={}", *MaxAge);
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  if (SameSite) out += *SameSite == SameSite::None ? "; SameSite=None" : "; SameSite=Lax";
  return out;
}

std::chrono::system_clock::time_point AddDays(std::chrono::system_clock::time_point t, int days) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t secs = whole.time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  // mktime normalises an out-of-range day: 31 January plus 1 is day 32, which becomes 1 February.
  tm.tm_mday += days;
  tm.tm_isdst = -1;  // let the zone rules of the new date decide
  const std::time_t moved = std::mktime(&tm);
  // mktime works in whole seconds, so the fraction floored off above is added back.
  return std::chrono::system_clock::from_time_t(moved) + (t - whole);
}

}  // namespace quillon::auth
