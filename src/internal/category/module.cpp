/*
 * Builds the category layers from the bottom up, since each borrows the one before it, and checks
 * its dependencies first so that a failure leaves the router untouched.
 */
#include "internal/category/module.hpp"

namespace quillon::category {

Result<Module> NewCategoryModule(http::Router& router, const ModuleDeps& deps) {
  if (deps.Config == nullptr || deps.Db == nullptr)
    return Fail("category: module requires Config and Db");
  Module m;
  m.Repository = NewCategoryRepository(*deps.Db);
  m.Service = NewCategoryService({.Repository = m.Repository.get()});
  m.Handler = NewCategoryHandler(
      router, {.Config = deps.Config, .Service = m.Service.get(), .Answers = deps.Answers});
  return m;
}

}  // namespace quillon::category
