#include "internal/user/handler.hpp"

#include <cstdint>
#include <functional>

#include "pkg/logs/logs.hpp"
#include "pkg/middleware/auth.hpp"
#include "pkg/res/res.hpp"
#include "platform/log.hpp"

namespace quillon::user {

Handler::Handler(http::Router& router, HandlerDeps deps) : service_(*deps.Service) {
  const config::Config& conf = *deps.Config;
  logs::RouteLog(router, "GET /users/profile",
                 middleware::IsAuthed(std::bind_front(&Handler::GetProfile, this), conf, {}));
  logs::RouteLog(
      router, "GET /users/list",
      middleware::IsAuthed(std::bind_front(&Handler::GetList, this), conf, {enums::RoleAdmin}));
}

void Handler::GetProfile(http::ResponseWriter& w, http::Request& r) {
  const std::uint64_t* id = r.Ctx.Value<std::uint64_t>(middleware::ContextIdKey);
  if (id == nullptr) return http::WriteError(w, "Unauthorized", 401);
  auto found = service_.GetById(*id);
  // A missing row and a failing database read alike.
  if (!found) return http::WriteError(w, "user not exist", 404);
  res::Json(w, *found, 200);
}

void Handler::GetList(http::ResponseWriter& w, http::Request&) {
  auto users = service_.GetAll();
  if (!users) {
    log::Printf("user: list failed: {}", users.error().Message());
    return http::WriteError(w, "Internal Server Error", 500);
  }
  res::Json(w, *users, 200);
}

std::unique_ptr<Handler> NewUserHandler(http::Router& router, HandlerDeps deps) {
  return std::make_unique<Handler>(router, deps);
}

}  // namespace quillon::user
