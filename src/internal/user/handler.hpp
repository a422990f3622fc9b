// The user routes: the signed-in user's own record and, for administrators, the list of users.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/user/service.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"

namespace quillon::user {

struct HandlerDeps {
  user::Service* Service = nullptr;
  const config::Config* Config = nullptr;
};

// Routes capture `this`, so a Handler is neither copied nor moved once it has registered them.
class Handler {
 public:
  Handler(http::Router& router, HandlerDeps deps);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void GetProfile(http::ResponseWriter& w, http::Request& r);
  void GetList(http::ResponseWriter& w, http::Request& r);

 private:
  user::Service& service_;
};

std::unique_ptr<Handler> NewUserHandler(http::Router& router, HandlerDeps deps);

}  // namespace quillon::user
