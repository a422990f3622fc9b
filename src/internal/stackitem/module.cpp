/*
 * Builds repository, service and handler in that order, since each layer points to the one before,
 * and returns them together in the Module that owns them.
 */
#include "internal/stackitem/module.hpp"

namespace quillon::stackitem {

Result<Module> NewStackItemModule(http::Router& router, const ModuleDeps& deps) {
  if (deps.Config == nullptr || deps.Db == nullptr)
    return Fail("stackitem: module requires Config and Db");
  Module m;
  m.Repository = NewStackItemRepository(*deps.Db);
  m.Service = NewStackItemService({.Repository = m.Repository.get()});
  m.Handler = NewStackItemHandler(
      router, {.Config = deps.Config, .Service = m.Service.get(), .Answers = deps.Answers});
  return m;
}

}  // namespace quillon::stackitem
