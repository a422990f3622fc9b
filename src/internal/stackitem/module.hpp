// Assembly of the stack item module: repository, service and handler on the API router.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/stackitem/handler.hpp"
#include "internal/stackitem/repository.hpp"
#include "internal/stackitem/service.hpp"
#include "pkg/cache/cache.hpp"
#include "pkg/db/db.hpp"
#include "platform/error.hpp"
#include "platform/http/router.hpp"

namespace quillon::stackitem {

struct ModuleDeps {
  const config::Config* Config = nullptr;
  db::Db* Db = nullptr;
  cache::Answers* Answers = nullptr;  // the read cache; null when it is off
};

// Owns the three layers for good: the registered routes point into Handler. Moving the Module
// moves only the pointers, so the routes stay valid.
struct Module {
  std::unique_ptr<IStackItemRepository> Repository;
  std::unique_ptr<stackitem::Service> Service;
  std::unique_ptr<stackitem::Handler> Handler;
};

// Registers the routes on `router` (the API router). Fails, registering nothing, when Config or
// Db is missing; the caller ends start-up with the message.
Result<Module> NewStackItemModule(http::Router& router, const ModuleDeps& deps);

}  // namespace quillon::stackitem
