/*
 * Registers the stack item routes and answers them by calling the service. Reads are routed
 * through the cache helper, writes through logging and an admin role guard. Each handler takes its
 * input first and returns at once when a req helper yields nothing, as that helper was given the
 * writer and no second answer may follow.
 */
#include "internal/stackitem/handler.hpp"

#include <functional>

#include "internal/stackitem/errors.hpp"
#include "pkg/logs/logs.hpp"
#include "pkg/middleware/auth.hpp"
#include "pkg/req/path_id.hpp"
#include "pkg/req/req.hpp"
#include "pkg/res/res.hpp"

namespace quillon::stackitem {
namespace {

// The one error-to-answer map of create and update.
void writeStackItemError(http::ResponseWriter& w, const Error& err) {
  // Tested first because an unknown category is a fault in the request body and gets 400, not the
  // answer for a missing stack item.
  if (Is(err, ErrCategoryNotFound)) return http::WriteError(w, ErrCategoryNotFound.Message(), 400);
  res::WriteServiceError(w, err, ErrStackItemNotFound);
}

}  // namespace

// Service and Config must not be null. The routes bind this, so the handler must stay at its
// address for as long as the router can call it.
Handler::Handler(http::Router& router, HandlerDeps deps) : service_(*deps.Service) {
  const config::Config& conf = *deps.Config;
  // One guard shared by the three writing routes; the two GET routes don't pass through it.
  const middleware::Middleware admin = middleware::RequireRoles(conf, {enums::RoleAdmin});
  cache::RouteRead(router, deps.Answers, "GET /stackitems",
                   std::bind_front(&Handler::GetAll, this));
  cache::RouteRead(router, deps.Answers, "GET /stackitems/{id}",
                   std::bind_front(&Handler::GetOne, this));
  logs::RouteLog(router, "POST /stackitems", admin(std::bind_front(&Handler::Create, this)));
  logs::RouteLog(router, "PUT /stackitems/{id}", admin(std::bind_front(&Handler::Update, this)));
  logs::RouteLog(router, "DELETE /stackitems/{id}", admin(std::bind_front(&Handler::Delete, this)));
}

void Handler::GetAll(http::ResponseWriter& w, http::Request&) {
  auto items = service_.GetAll();
  // Unlike the other routes, a listing failure is answered with its own text.
  if (!items) return http::WriteError(w, items.error().Message(), 500);
  res::Json(w, *items, 200);
}

void Handler::GetOne(http::ResponseWriter& w, http::Request& r) {
  auto id = req::PathId(w, r);
  if (!id) return;
  auto item = service_.GetById(*id);
  if (!item) return res::WriteServiceError(w, item.error(), ErrStackItemNotFound);
  res::Json(w, *item, 200);
}

void Handler::Create(http::ResponseWriter& w, http::Request& r) {
  auto body = req::HandleBody<StackItemRequest>(w, r);
  if (!body) return;
  // Success carries only the service's true, so the client gets that with 201 and not the new
  // item.
  auto created = service_.Create(*body);
  if (!created) return writeStackItemError(w, created.error());
  res::Json(w, *created, 201);
}

void Handler::Update(http::ResponseWriter& w, http::Request& r) {
  // The id is settled before the body, so a bad id is answered without parsing the body.
  auto id = req::PathId(w, r);
  if (!id) return;
  auto body = req::HandleBody<StackItemRequest>(w, r);
  if (!body) return;
  auto updated = service_.Update(*id, *body);
  if (!updated) return writeStackItemError(w, updated.error());
  res::Json(w, *updated, 200);
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) {
  auto id = req::PathId(w, r);
  if (!id) return;
  auto deleted = service_.Delete(*id);
  // Deleting names no category, so the category mapping of writeStackItemError isn't needed here.
  if (!deleted) return res::WriteServiceError(w, deleted.error(), ErrStackItemNotFound);
  res::Json(w, *deleted, 200);
}

std::unique_ptr<Handler> NewStackItemHandler(http::Router& router, HandlerDeps deps) {
  return std::make_unique<Handler>(router, deps);
}

}  // namespace quillon::stackitem
