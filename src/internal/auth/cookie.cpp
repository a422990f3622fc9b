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

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Whole seconds, rounded down also before 1970.
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::chrono::system_clock::time_point AddDays(std::chrono::system_clock::time_point t, int days) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t secs = whole.time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_mday += days;
  tm.tm_isdst = -1;  // let the zone rules of the new date decide
  const std::time_t moved = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(moved) + (t - whole);
}

}  // namespace quillon::auth
