// The authentication module: service and routes over the user service.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/auth/handler.hpp"
#include "internal/auth/service.hpp"
#include "internal/user/iuser_service.hpp"
#include "platform/error.hpp"
#include "platform/http/router.hpp"

namespace quillon::auth {

struct ModuleDeps {
  const config::Config* Config = nullptr;
  user::IUserService* UserService = nullptr;
};

// Owns its parts on the heap, so moving the module leaves the routes' pointers valid.
struct Module {
  std::unique_ptr<auth::Service> Service;
  std::unique_ptr<auth::Handler> Handler;
};

// Fails with "auth: module requires Config and UserService" when either is missing.
Result<Module> NewAuthModule(http::Router& router, const ModuleDeps& deps);

}  // namespace quillon::auth
