// The authentication routes: login, register, access-token renewal and logout.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/auth/service.hpp"
#include "internal/auth/throttle.hpp"
#include "platform/error.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"

namespace quillon::auth {

struct HandlerDeps {
  const config::Config* Config = nullptr;
  auth::Service* Service = nullptr;
};

// Routes capture `this`, so a Handler is neither copied nor moved once it has registered them.
class Handler {
 public:
  Handler(http::Router& router, HandlerDeps deps);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void Login(http::ResponseWriter& w, http::Request& r);
  void Register(http::ResponseWriter& w, http::Request& r);
  void AccessToken(http::ResponseWriter& w, http::Request& r);
  void Logout(http::ResponseWriter& w, http::Request& r);

 private:
  auth::Service& service_;
  const config::Config& config_;
  LoginThrottle throttle_;
};

std::unique_ptr<Handler> NewAuthHandler(http::Router& router, HandlerDeps deps);

// 401 "wrong email or password", 401 "unauthorized", 409 "user exist"; anything else is logged
// as "auth: <message>" and answered 500 "Internal Server Error".
void writeAuthError(http::ResponseWriter& w, const Error& err);

}  // namespace quillon::auth
