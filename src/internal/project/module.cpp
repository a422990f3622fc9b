/*
 * Checks the dependencies, then builds the project module from the database layer up to the
 * routes.
 */
#include "internal/project/module.hpp"

namespace quillon::project {

Result<Module> NewProjectModule(http::Router& router, const ModuleDeps& deps) {
  if (deps.Db == nullptr || deps.Config == nullptr || deps.MediaService == nullptr)
    return Fail("project: module requires Config, Db and MediaService");
  if (deps.Tasks == nullptr) return Fail("project: module requires Tasks");
  Module m;
  // Bottom-up order is required: service and handler each take a raw pointer to the layer built
  // just before them.
  m.Repository = NewProjectRepository(*deps.Db);
  m.Service = NewProjectService(
      {.Repository = m.Repository.get(), .MediaService = deps.MediaService, .Tasks = deps.Tasks});
  m.Handler = NewProjectHandler(
      router, {.Config = deps.Config, .Service = m.Service.get(), .Answers = deps.Answers});
  return m;
}

}  // namespace quillon::project
