// The user module: repository, service and routes, wired from the shared configuration and
// database.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/user/handler.hpp"
#include "internal/user/repository.hpp"
#include "internal/user/service.hpp"
#include "pkg/db/db.hpp"
#include "platform/error.hpp"
#include "platform/http/router.hpp"

namespace quillon::user {

struct ModuleDeps {
  const config::Config* Config = nullptr;
  db::Db* Db = nullptr;
};

// Owns its parts on the heap, so moving the module leaves the routes' pointers valid.
struct Module {
  std::unique_ptr<IUserRepository> Repository;
  std::unique_ptr<user::Service> Service;
  std::unique_ptr<user::Handler> Handler;
  user::Service* UserService = nullptr;  // for the authentication module, as its IUserService
};

// Fails with "user: module requires Config and Db" when either is missing.
Result<Module> NewUserModule(http::Router& router, const ModuleDeps& deps);

}  // namespace quillon::user
