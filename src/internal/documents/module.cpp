/*
 * Checks the dependencies, then builds repository, service and handler in that order, each
 * borrowing from the one before. Answers is left unchecked because null is a valid setting.
 */
#include "internal/documents/module.hpp"

namespace quillon::documents {

Result<Module> NewDocumentModule(http::Router& router, const ModuleDeps& deps) {
  if (deps.Db == nullptr || deps.Config == nullptr || deps.MediaService == nullptr)
    return Fail("documents: module requires Config, Db and MediaService");
  if (deps.Tasks == nullptr) return Fail("documents: module requires Tasks");
  Module m;
  m.Repository = NewDocumentRepository(*deps.Db);
  m.Service = NewDocumentService({.Repository = m.Repository.get(),
                                  .MediaService = deps.MediaService,
                                  .Config = deps.Config,
                                  .Tasks = deps.Tasks});
  // Built last because its constructor registers the routes, which need a finished service behind
  // them.
  m.Handler = NewDocumentHandler(
      router, {.Config = deps.Config, .Service = m.Service.get(), .Answers = deps.Answers});
  return m;
}

}  // namespace quillon::documents
