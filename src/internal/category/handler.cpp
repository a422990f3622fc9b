/*
 * Serves categories over HTTP, translating between requests and the category service. The
 * constructor registers the routes: the two reads go through cache::RouteRead with deps.Answers
 * and get no role check here, while create, update and delete are wrapped in the admin check. A
 * handler parses the id if the route has one, then any body, calls the service once and writes its
 * result or its error, returning early at the first step that fails.
 */
#include "internal/category/handler.hpp"

#include <functional>
#include <utility>

#include "internal/category/errors.hpp"
#include "pkg/logs/logs.hpp"
#include "pkg/middleware/auth.hpp"
#include "pkg/req/path_id.hpp"
#include "pkg/req/req.hpp"
#include "pkg/res/res.hpp"

namespace quillon::category {

// The routes bind this, so the handler must stay at its address for as long as the router may call
// it.
Handler::Handler(http::Router& router, HandlerDeps deps) : service_(*deps.Service) {
  const config::Config& conf = *deps.Config;
  const middleware::Middleware admin = middleware::RequireRoles(conf, {enums::RoleAdmin});
  cache::RouteRead(router, deps.Answers, "GET /categories",
                   std::bind_front(&Handler::GetAll, this));
  cache::RouteRead(router, deps.Answers, "GET /categories/{id}",
                   std::bind_front(&Handler::GetOne, this));
  logs::RouteLog(router, "POST /categories", admin(std::bind_front(&Handler::Create, this)));
  logs::RouteLog(router, "DELETE /categories/{id}", admin(std::bind_front(&Handler::Delete, this)));
  logs::RouteLog(router, "PUT /categories/{id}", admin(std::bind_front(&Handler::Update, this)));
}

void Handler::GetAll(http::ResponseWriter& w, http::Request&) {
  auto categories = service_.GetAll();
  // No not-found value is passed: a list has no single row to miss.
  if (!categories) return res::WriteServiceError(w, categories.error());
  res::Json(w, *categories, 200);
}

void Handler::GetOne(http::ResponseWriter& w, http::Request& r) {
  auto id = req::PathId(w, r);
  if (!id) return;
  auto category = service_.GetById(*id);
  if (!category) return res::WriteServiceError(w, category.error(), ErrCategoryNotFound);
  res::Json(w, *category, 200);
}

void Handler::Create(http::ResponseWriter& w, http::Request& r) {
  auto body = req::HandleBody<CategoryRequest>(w, r);
  if (!body) return;
  auto created = service_.Create(*body);
  if (!created) return res::WriteServiceError(w, created.error());
  // The entity itself: its stack was never loaded, so it is written as null.
  res::Json(w, *created, 201);
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) {
  auto id = req::PathId(w, r);
  if (!id) return;
  auto deleted = service_.Delete(*id);
  if (!deleted) {
    // Singled out before WriteServiceError because the category does exist and is only held by its
    // stack items: the client gets 409 with that reason instead of a not-found answer.
    if (Is(deleted.error(), ErrCategoryInUse))
      return http::WriteError(w, ErrCategoryInUse.Message(), 409);
    return res::WriteServiceError(w, deleted.error(), ErrCategoryNotFound);
  }
  res::Json(w, *deleted, 200);
}

void Handler::Update(http::ResponseWriter& w, http::Request& r) {
  auto id = req::PathId(w, r);  // before the body, so a bad id wins over a bad body
  if (!id) return;
  auto body = req::HandleBody<CategoryRequest>(w, r);
  if (!body) return;
  auto updated = service_.Update(*id, *body);
  if (!updated) return res::WriteServiceError(w, updated.error(), ErrCategoryNotFound);
  res::Json(w, *updated, 200);
}

std::unique_ptr<Handler> NewCategoryHandler(http::Router& router, HandlerDeps deps) {
  return std::make_unique<Handler>(router, deps);
}

}  // namespace quillon::category
