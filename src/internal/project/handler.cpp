/*
 * Serves the project routes over HTTP: a handler reads its input, calls the service and writes the
 * result as JSON or as a mapped error. The two reads are registered with the answer cache and
 * without a role check, while the three writes are wrapped in an admin check. List, create and
 * update send their failures through writeProjectError; the slug read and delete use the plain
 * service mapping.
 */
#include "internal/project/handler.hpp"

#include <functional>
#include <utility>

#include "internal/project/errors.hpp"
#include "internal/project/records.hpp"
#include "pkg/db/db.hpp"
#include "pkg/logs/logs.hpp"
#include "pkg/middleware/auth.hpp"
#include "pkg/req/path_id.hpp"
#include "pkg/req/req.hpp"
#include "pkg/res/res.hpp"

namespace quillon::project {
namespace {

// The error answer of list, create and update; kinds are tested in this order, never by text.
void writeProjectError(http::ResponseWriter& w, const Error& err) {
  // Sends the error's own text, since it carries the names of the missing fields; the next two
  // branches send fixed text, which keeps the store's wording out of the answer.
  if (Is(err, ErrPublicProjectIncomplete))
    return res::Json(w, req::ErrorResponse{.Message = err.Message(), .Fields = {}}, 422);
  if (Is(err, db::ErrForeignKey)) return http::WriteError(w, ErrUnknownStackItem.Message(), 400);
  if (Is(err, db::ErrDuplicatedKey)) return http::WriteError(w, ErrSlugTaken.Message(), 409);
  res::WriteServiceError(w, err, ErrProjectNotFound);
}

}  // namespace

Handler::Handler(http::Router& router, HandlerDeps deps) : service_(*deps.Service) {
  const config::Config& conf = *deps.Config;
  const middleware::Middleware admin = middleware::RequireRoles(conf, {enums::RoleAdmin});
  // The bound callbacks keep this as a raw pointer, so the handler must stay at its address for as
  // long as the router can call it.
  cache::RouteRead(router, deps.Answers, "GET /projects", std::bind_front(&Handler::GetAll, this));
  cache::RouteRead(router, deps.Answers, "GET /projects/{slug}",
                   std::bind_front(&Handler::GetBySlug, this));
  logs::RouteLog(router, "POST /projects", admin(std::bind_front(&Handler::Create, this)));
  logs::RouteLog(router, "PUT /projects/{id}", admin(std::bind_front(&Handler::Update, this)));
  logs::RouteLog(router, "DELETE /projects/{id}", admin(std::bind_front(&Handler::Delete, this)));
}

void Handler::GetAll(http::ResponseWriter& w, http::Request&) {
  auto projects = service_.GetAll();
  if (!projects) return writeProjectError(w, projects.error());
  res::Json(w, *projects, 200);
}

void Handler::GetBySlug(http::ResponseWriter& w, http::Request& r) {
  // As the router decoded it: no trimming, no case folding.
  auto project = service_.GetBySlug(r.PathValue("slug"));
  if (!project) return res::WriteServiceError(w, project.error(), ErrProjectNotFound);
  res::Json(w, *project, 200);
}

void Handler::Create(http::ResponseWriter& w, http::Request& r) {
  auto body = req::HandleBody<ProjectRequest>(w, r);
  // HandleBody is given w to answer a bad body itself, so writing here too would answer twice.
  if (!body) return;
  auto created = service_.Create(*body);
  if (!created) return writeProjectError(w, created.error());
  res::Json(w, *created, 201);
}

void Handler::Update(http::ResponseWriter& w, http::Request& r) {
  // The id is checked before the body is read, so a bad id ends the request without parsing the
  // body.
  auto id = req::PathId(w, r);
  if (!id) return;
  auto body = req::HandleBody<ProjectUpdateDTO>(w, r);
  if (!body) return;
  auto updated = service_.Update(*id, *body);
  if (!updated) return writeProjectError(w, updated.error());
  res::Json(w, *updated, 200);
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) {
  auto id = req::PathId(w, r);
  if (!id) return;
  auto deleted = service_.Delete(r.Ctx, *id);
  if (!deleted) return res::WriteServiceError(w, deleted.error(), ErrProjectNotFound);
  res::Json(w, *deleted, 200);
}

std::unique_ptr<Handler> NewProjectHandler(http::Router& router, HandlerDeps deps) {
  return std::make_unique<Handler>(router, deps);
}

}  // namespace quillon::project
