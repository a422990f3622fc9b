// The authentication service: registration, sign-in, token renewal and the refresh cookie.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "internal/auth/cookie.hpp"
#include "internal/auth/records.hpp"
#include "internal/models/models.hpp"
#include "internal/user/iuser_service.hpp"
#include "pkg/enums/enums.hpp"
#include "platform/error.hpp"
#include "platform/http/response.hpp"

namespace quillon::auth {

struct ServiceDeps {
  user::IUserService* UserService = nullptr;
  const config::Config* Config = nullptr;
};

// The token secret and the cookie flag are read from the configuration on every use.
class Service {
 public:
  // Hashes a password of its own first (see validateUser): that takes as long as a sign-in.
  explicit Service(ServiceDeps deps);

  Result<AuthUser> Login(const AuthRequest& req);
  Result<AuthUser> Register(const AuthRequest& req);
  // A new pair for the user a refresh token names, with the roles the user holds now.
  Result<AuthUser> GetNewTokens(std::string_view token);

  void addRefreshTokenToResponse(http::ResponseWriter& w, std::string_view token) const;
  void RemoveRefreshTokenFromResponse(http::ResponseWriter& w) const;
  // None for cross-site use over HTTPS (SECURE_COOKIES), Lax otherwise.
  SameSite sameSite() const;

 private:
  Result<models::User> validateUser(const AuthRequest& req);
  Result<UserTokens> issueTokens(std::uint64_t id, const enums::Roles& roles) const;
  Result<AuthUser> buildResponseObject(const models::User& user) const;

  user::IUserService& users_;
  const config::Config& config_;
  // What an unknown address's password is checked against: made with the hasher's own cost, so
  // checking it takes as long as checking a stored hash.
  const std::string unknown_user_hash_;
};

std::unique_ptr<Service> NewAuthService(ServiceDeps deps);

}  // namespace quillon::auth
