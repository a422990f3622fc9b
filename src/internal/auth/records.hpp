// Request and answer bodies of the authentication routes.
#pragma once

#include <string>
#include <tuple>

#include "internal/models/models.hpp"
#include "pkg/res/record.hpp"

namespace quillon::auth {

inline constexpr int MinPasswordLength = 8;

// The refresh cookie lives this many calendar days, less than the refresh token's 720 hours.
inline constexpr int ExpireDayRefreshToken = 1;

inline constexpr const char* kRefreshCookie = "refreshToken";

// Lengths count characters; bcrypt's own limit of 72 bytes is checked when hashing.
struct AuthRequest {
  std::string Email;
  std::string Password;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("email", &AuthRequest::Email, "required,email"),
                           res::F("password", &AuthRequest::Password, "required,min=8,max=72"));
  }
};

struct UserTokens {
  std::string AccessToken;
  std::string RefreshToken;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("accessToken", &UserTokens::AccessToken),
                           res::F("refreshToken", &UserTokens::RefreshToken));
  }
};

// The user in its entity form, which never carries the password.
struct AuthUser {
  models::User User;
  std::string AccessToken;
  std::string RefreshToken;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("user", &AuthUser::User),
                           res::F("accessToken", &AuthUser::AccessToken),
                           res::F("refreshToken", &AuthUser::RefreshToken));
  }
};

}  // namespace quillon::auth
