/*
 * Checks the two dependencies, then builds the service and the handler on top of it.
 */
#include "internal/auth/module.hpp"

namespace quillon::auth {

Result<Module> NewAuthModule(http::Router& router, const ModuleDeps& deps) {
  if (deps.Config == nullptr || deps.UserService == nullptr)
    return Fail("auth: module requires Config and UserService");
  Module m;
  m.Service = NewAuthService({.UserService = deps.UserService, .Config = deps.Config});
  // The handler keeps a reference to the service, which therefore has to exist first.
  m.Handler = NewAuthHandler(router, {.Config = deps.Config, .Service = m.Service.get()});
  return m;
}

}  // namespace quillon::auth
