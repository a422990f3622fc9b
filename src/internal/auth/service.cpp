/*
 * Checks credentials, registers users, issues token pairs, and writes or clears the refresh
 * cookie. Login, Register and GetNewTokens each arrive at a user in their own way and then meet in
 * buildResponseObject, which gets the tokens from issueTokens. The service keeps no record of
 * issued tokens: renewal relies on the token parsing under the configured secret and on the user
 * still being found.
 */
#include "internal/auth/service.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include "internal/auth/errors.hpp"
#include "internal/user/errors.hpp"
#include "pkg/db/db.hpp"
#include "pkg/jwt/jwt.hpp"
#include "pkg/password/password.hpp"

namespace quillon::auth {
namespace {

// The hash fails only when the kernel gives no random bytes, which leaves the service unable to
// register anyone either.
std::string unknownUserHash() {
  auto hash = password::Encode("no account is signed in with this");
  // Thrown because the constructor's initialiser list calls this and has no Result to return.
  if (!hash) throw std::runtime_error("auth: " + hash.error().Message());
  return std::move(*hash);
}

}  // namespace

Service::Service(ServiceDeps deps)
    : users_(*deps.UserService), config_(*deps.Config), unknown_user_hash_(unknownUserHash()) {}

Result<models::User> Service::validateUser(const AuthRequest& req) {
  auto found = users_.GetByEmail(req.Email);
  if (!found) {
    if (Is(found.error(), db::ErrRecordNotFound)) {
      // An unknown address answers like a wrong password, and as late: the hasher's work is
      // what would tell it apart.
      (void)password::Validate(unknown_user_hash_, req.Password);
      return std::unexpected(ErrWrongCredential);
    }
    // Other lookup errors are passed on unchanged, so a database fault is not reported as a wrong
    // password.
    return std::unexpected(found.error());
  }
  if (!password::Validate(found->Password, req.Password))
    return std::unexpected(ErrWrongCredential);
  return found;
}

Result<AuthUser> Service::Login(const AuthRequest& req) {
  auto found = validateUser(req);
  if (!found) return std::unexpected(found.error());
  return buildResponseObject(*found);
}

Result<AuthUser> Service::Register(const AuthRequest& req) {
  auto found = users_.GetByEmail(req.Email);
  // Finding a user is the failure here, and only not-found lets registration go on; any other
  // error stops it, as it does not show that the address is free.
  if (found) return std::unexpected(ErrUserExist);
  if (!Is(found.error(), db::ErrRecordNotFound)) return std::unexpected(found.error());
  // The lookup above is repeated under a lock on the address, so that of two simultaneous
  // registrations one stores the user and the other ends as if it had found it.
  auto created = users_.CreateUnique(req.Email, req.Password);
  if (!created) {
    if (Is(created.error(), user::ErrEmailTaken)) return std::unexpected(ErrUserExist);
    return std::unexpected(created.error());
  }
  return buildResponseObject(*created);
}

Result<AuthUser> Service::GetNewTokens(std::string_view token) {
  auto data = jwt::NewJWT(config_.Auth.Secret).Parse(token);
  // Access and refresh tokens are made with the same secret, so the type is what keeps an access
  // token from being used for renewal.
  if (!data || data->Type != "refresh") return std::unexpected(ErrUnauthorized);
  auto stored = users_.GetById(data->Id);
  if (!stored) return std::unexpected(stored.error());
  return buildResponseObject(*stored);
}

Result<UserTokens> Service::issueTokens(std::uint64_t id, const enums::Roles& roles) const {
  const jwt::JWT codec = jwt::NewJWT(config_.Auth.Secret);
  auto access = codec.Create({.Id = id, .Rights = roles, .Type = "access"}, "1h");
  if (!access) return std::unexpected(access.error());
  auto refresh = codec.Create({.Id = id, .Rights = roles, .Type = "refresh"}, "720h");
  if (!refresh) return std::unexpected(refresh.error());
  return UserTokens{.AccessToken = std::move(*access), .RefreshToken = std::move(*refresh)};
}

Result<AuthUser> Service::buildResponseObject(const models::User& user) const {
  auto tokens = issueTokens(user.ID, user.Roles);
  if (!tokens) return std::unexpected(tokens.error());
  return AuthUser{.User = user,
                  .AccessToken = std::move(tokens->AccessToken),
                  .RefreshToken = std::move(tokens->RefreshToken)};
}

SameSite Service::sameSite() const {
  // Browsers accept SameSite=None only together with Secure, so both follow the same flag.
  return config_.Auth.SecureCookies ? SameSite::None : SameSite::Lax;
}

void Service::addRefreshTokenToResponse(http::ResponseWriter& w, std::string_view token) const {
  // MaxAge is left unset, so the browser goes by Expires, one calendar day ahead in the server's
  // time zone.
  const Cookie cookie{
      .Name = kRefreshCookie,
      .Value = std::string(token),
      .Path = "/",
      .Expires = AddDays(std::chrono::system_clock::now(), ExpireDayRefreshToken),
      .HttpOnly = true,
      .Secure = config_.Auth.SecureCookies,
      .SameSite = sameSite(),
  };
  w.Header().Add("Set-Cookie", cookie.String());
}

void Service::RemoveRefreshTokenFromResponse(http::ResponseWriter& w) const {
  // A browser replaces a stored cookie only when name and path match, so both have to equal those
  // used when it was set. The past date and Max-Age=0 each make it expire at once; MaxAge is an
  // optional holding 0, so it is still written.
  const Cookie cookie{
      .Name = kRefreshCookie,
      .Value = "",
      .Path = "/",
      .Expires = std::chrono::system_clock::time_point{},  // the Unix epoch
      .MaxAge = 0,
      .HttpOnly = true,
      .Secure = config_.Auth.SecureCookies,
      .SameSite = sameSite(),
  };
  w.Header().Add("Set-Cookie", cookie.String());
}

std::unique_ptr<Service> NewAuthService(ServiceDeps deps) {
  return std::make_unique<Service>(deps);
}

}  // namespace quillon::auth
