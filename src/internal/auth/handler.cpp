/*
 * Answers the four authentication routes by decoding the request, calling the service and writing
 * either JSON or an error. Login, registration and renewal share one ending: the refresh cookie is
 * added to the headers, then the token pair is written in the body. Login also asks the throttle
 * for an attempt before the service runs and settles it from the outcome. Service errors go
 * through writeAuthError, which picks the status.
 */
#include "internal/auth/handler.hpp"

#include <functional>
#include <string>

#include "internal/auth/errors.hpp"
#include "internal/auth/records.hpp"
#include "pkg/logs/logs.hpp"
#include "pkg/middleware/middleware.hpp"
#include "pkg/req/req.hpp"
#include "pkg/res/res.hpp"
#include "platform/http/client_address.hpp"
#include "platform/log.hpp"

namespace quillon::auth {

// Every route here sets or clears the refresh cookie, so a page on another site must not be able
// to call them: a plain form post reaches them without a pre-flight.
Handler::Handler(http::Router& router, HandlerDeps deps)
    : service_(*deps.Service), config_(*deps.Config), throttle_(deps.Config->Auth) {
  // Built once from the configured client URL and shared by the four registrations; a new route
  // that touches the cookie needs the same wrapper.
  const middleware::Middleware known_origin_only =
      middleware::RefuseForeignOrigins(deps.Config->Network.ClientUrl);
  logs::RouteLog(router, "POST /auth/login",
                 known_origin_only(std::bind_front(&Handler::Login, this)));
  logs::RouteLog(router, "POST /auth/register",
                 known_origin_only(std::bind_front(&Handler::Register, this)));
  logs::RouteLog(router, "POST /auth/access-token",
                 known_origin_only(std::bind_front(&Handler::AccessToken, this)));
  logs::RouteLog(router, "POST /auth/logout",
                 known_origin_only(std::bind_front(&Handler::Logout, this)));
}

// Refused attempts are answered before the password is hashed: that is the work being limited.
void Handler::Login(http::ResponseWriter& w, http::Request& r) {
  auto body = req::HandleBody<AuthRequest>(w, r);
  // Nothing is written here on a bad body: HandleBody holds the writer and gives the answer
  // itself.
  if (!body) return;
  const std::string client = http::ClientAddress(r, config_.Network.TrustedProxies);
  auto attempt = throttle_.Admit(body->Email, client, ThrottleClock::now());
  if (!attempt) {
    w.Header().Set("Retry-After", std::to_string(attempt.error().count()));
    return http::WriteError(w, "too many attempts", 429);
  }
  auto out = service_.Login(*body);
  if (!out) {
    // Only wrong credentials make the attempt stay counted. After another error, such as a
    // database failure, leaving this function destroys it and both counts are given back.
    if (Is(out.error(), ErrWrongCredential)) attempt->Failed();
    return writeAuthError(w, out.error());
  }
  attempt->Succeeded();
  service_.addRefreshTokenToResponse(w, out->RefreshToken);
  res::Json(w, *out, 200);
}

void Handler::Register(http::ResponseWriter& w, http::Request& r) {
  auto body = req::HandleBody<AuthRequest>(w, r);
  if (!body) return;
  auto out = service_.Register(*body);
  if (!out) return writeAuthError(w, out.error());
  service_.addRefreshTokenToResponse(w, out->RefreshToken);
  res::Json(w, *out, 201);
}

// Reads only the cookie; every failure also tells the browser to drop it.
void Handler::AccessToken(http::ResponseWriter& w, http::Request& r) {
  auto token = r.Cookie(kRefreshCookie);
  if (!token) {
    service_.RemoveRefreshTokenFromResponse(w);
    return http::WriteError(w, "Unauthorized", 401);
  }
  auto out = service_.GetNewTokens(*token);
  if (!out) {
    service_.RemoveRefreshTokenFromResponse(w);
    return writeAuthError(w, out.error());
  }
  // Renewal hands out a new refresh token as well, so the cookie's day starts again with each
  // successful call.
  service_.addRefreshTokenToResponse(w, out->RefreshToken);
  res::Json(w, *out, 200);
}

void Handler::Logout(http::ResponseWriter& w, http::Request&) {
  // The request is not read, so logging out without a cookie gives the same answer.
  service_.RemoveRefreshTokenFromResponse(w);
  res::Json(w, true, 200);
}

void writeAuthError(http::ResponseWriter& w, const Error& err) {
  if (Is(err, ErrWrongCredential)) return http::WriteError(w, "wrong email or password", 401);
  if (Is(err, ErrUnauthorized)) return http::WriteError(w, "unauthorized", 401);
  if (Is(err, ErrUserExist)) return http::WriteError(w, "user exist", 409);
  // An unnamed error may carry internal detail: its message goes to the log and the client gets a
  // fixed text.
  log::Printf("auth: {}", err.Message());
  http::WriteError(w, "Internal Server Error", 500);
}

std::unique_ptr<Handler> NewAuthHandler(http::Router& router, HandlerDeps deps) {
  return std::make_unique<Handler>(router, deps);
}

}  // namespace quillon::auth
