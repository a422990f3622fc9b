#include "internal/user/module.hpp"

namespace quillon::user {

Result<Module> NewUserModule(http::Router& router, const ModuleDeps& deps) {
  if (deps.Config == nullptr || deps.Db == nullptr)
    return Fail("user: module requires Config and Db");
  Module m;
  m.Repository = NewUserRepository(*deps.Db);
  m.Service = NewUserService({.Repository = m.Repository.get()});
  m.Handler = NewUserHandler(router, {.Service = m.Service.get(), .Config = deps.Config});
  m.UserService = m.Service.get();
  return m;
}

}  // namespace quillon::user
