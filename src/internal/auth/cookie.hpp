// Set-Cookie header values for the refresh cookie.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/http/response.hpp"

namespace quillon::auth {

enum class SameSite { Lax, None };

struct Cookie {
  std::string Name{};
  std::string Value{};  // written as given: callers pass only cookie-safe text such as tokens
  std::string Path{};
  std::optional<std::chrono::system_clock::time_point> Expires{};
  std::optional<int> MaxAge{};
  bool HttpOnly = false;
  bool Secure = false;
  std::optional<auth::SameSite> SameSite{};

  // "name=value; Path=..; Expires=..; Max-Age=..; HttpOnly; Secure; SameSite=..", each attribute
  // only when set, always in this order.
  std::string String() const;
};

// The cookie's Expires date is the platform's HTTP date form.
using http::FormatHTTPDate;

// `t` moved by `days` calendar days in the local time zone: the same wall-clock time, so across
// a daylight-saving change the step is 23 or 25 hours.
std::chrono::system_clock::time_point AddDays(std::chrono::system_clock::time_point t, int days);

}  // namespace quillon::auth
