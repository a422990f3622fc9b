// Assembly of the project module: repository, service and handler on the API router.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/media/imedia_service.hpp"
#include "internal/project/handler.hpp"
#include "internal/project/repository.hpp"
#include "internal/project/service.hpp"
#include "pkg/cache/cache.hpp"
#include "pkg/db/db.hpp"
#include "platform/background_tasks.hpp"
#include "platform/error.hpp"
#include "platform/http/router.hpp"

namespace quillon::project {

struct ModuleDeps {
  const config::Config* Config = nullptr;
  db::Db* Db = nullptr;
  media::IMediaService* MediaService = nullptr;
  BackgroundTasks* Tasks = nullptr;   // runs the cleanup tasks; destroyed before the module
  cache::Answers* Answers = nullptr;  // the read cache; null when it is off
};

// Owns the three layers: the routes point into Handler and cleanup tasks into the repository,
// so Tasks must be destroyed first. Moving a Module moves only the pointers.
struct Module {
  std::unique_ptr<IProjectRepository> Repository;
  std::unique_ptr<project::Service> Service;
  std::unique_ptr<project::Handler> Handler;
};

// Registers the routes on `router` (the API router). With a dependency missing it registers
// nothing and fails; the caller ends start-up with the message.
Result<Module> NewProjectModule(http::Router& router, const ModuleDeps& deps);

}  // namespace quillon::project
