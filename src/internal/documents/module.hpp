// Assembly of the document module: repository, service and handler on the API router.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/documents/handler.hpp"
#include "internal/documents/repository.hpp"
#include "internal/documents/service.hpp"
#include "pkg/cache/cache.hpp"
#include "pkg/db/db.hpp"
#include "platform/background_tasks.hpp"
#include "platform/error.hpp"
#include "platform/http/router.hpp"

namespace quillon::documents {

struct ModuleDeps {
  const config::Config* Config = nullptr;
  db::Db* Db = nullptr;
  IMediaService* MediaService = nullptr;
  BackgroundTasks* Tasks = nullptr;   // runs the cleanup tasks; destroyed before the module
  cache::Answers* Answers = nullptr;  // the read cache; null when it is off
};

// Owns the three layers: the routes point into Handler and cleanup tasks into the repository,
// so Tasks must be destroyed first. Moving a Module moves only the pointers.
struct Module {
  std::unique_ptr<IDocumentRepository> Repository;
  std::unique_ptr<documents::Service> Service;
  std::unique_ptr<documents::Handler> Handler;
};

// Registers the routes on `router` (the API router). With a dependency missing it registers
// nothing and fails; the caller ends start-up with the message.
Result<Module> NewDocumentModule(http::Router& router, const ModuleDeps& deps);

}  // namespace quillon::documents
