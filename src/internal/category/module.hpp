// Assembly of the category module: repository, service and handler on the API router.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/category/handler.hpp"
#include "internal/category/repository.hpp"
#include "internal/category/service.hpp"
#include "pkg/cache/cache.hpp"
#include "pkg/db/db.hpp"
#include "platform/error.hpp"
#include "platform/http/router.hpp"

namespace quillon::category {

struct ModuleDeps {
  const config::Config* Config = nullptr;
  db::Db* Db = nullptr;
  cache::Answers* Answers = nullptr;  // the read cache; null when it is off
};

// Owns the three layers for good, since the registered routes point into Handler. Moving a
// Module moves only the pointers, so the routes stay valid.
struct Module {
  std::unique_ptr<ICategoryRepository> Repository;
  std::unique_ptr<category::Service> Service;
  std::unique_ptr<category::Handler> Handler;
};

// Registers the routes on `router` (the API router). With Config or Db missing it registers
// nothing and fails; the caller ends start-up with the message.
Result<Module> NewCategoryModule(http::Router& router, const ModuleDeps& deps);

}  // namespace quillon::category
