/*
 * Connects the document routes to the service: the constructor binds each member function to a
 * route, and each handler then reads its input, calls the service once and writes either the
 * result or the mapped error. Reads go through the answer cache's registration, writes through the
 * admin check. Handlers keep no state of their own beyond the service reference.
 */
#include "internal/documents/handler.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <functional>
#include <string>
#include <utility>

#include "internal/documents/errors.hpp"
#include "internal/documents/records.hpp"
#include "pkg/logs/logs.hpp"
#include "pkg/middleware/auth.hpp"
#include "pkg/req/path_id.hpp"
#include "pkg/req/req.hpp"
#include "pkg/res/res.hpp"

namespace quillon::documents {
namespace {

// Full Unicode case mapping, independent of any locale's special rules.
std::string upperCase(const std::string& text) {
  // Root locale rules turn "certificate" into "CERTIFICATE" on any host; Turkish rules would give
  // a dotted capital I, which matches no enum label.
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

// Both pointers are dereferenced unchecked, so the caller must supply them; NewDocumentModule does
// so before it gets here.
Handler::Handler(http::Router& router, HandlerDeps deps) : service_(*deps.Service) {
  const config::Config& conf = *deps.Config;
  const middleware::Middleware admin = middleware::RequireRoles(conf, {enums::RoleAdmin});
  cache::RouteRead(router, deps.Answers, "GET /documents", std::bind_front(&Handler::GetAll, this));
  cache::RouteRead(router, deps.Answers, "GET /documents/{id}",
                   std::bind_front(&Handler::GetById, this));
  // The extra path segment keeps this route apart from "/documents/{id}", which matches a single
  // segment after "/documents/".
  cache::RouteRead(router, deps.Answers, "GET /documents/by-type/{type}",
                   std::bind_front(&Handler::GetByType, this));
  logs::RouteLog(router, "POST /documents", admin(std::bind_front(&Handler::Create, this)));
  logs::RouteLog(router, "DELETE /documents/{id}", admin(std::bind_front(&Handler::Delete, this)));
}

void Handler::GetAll(http::ResponseWriter& w, http::Request&) {
  auto documents = service_.GetAll();
  if (!documents) return res::WriteServiceError(w, documents.error(), ErrDocumentNotFound);
  res::Json(w, *documents, 200);
}

void Handler::GetById(http::ResponseWriter& w, http::Request& r) {
  auto id = req::PathId(w, r);
  // PathId is given the writer to answer a bad id itself, so nothing more may be written here.
  if (!id) return;
  // An id without a row answers the empty entity, not 404.
  auto document = service_.GetById(*id);
  if (!document) return res::WriteServiceError(w, document.error(), ErrDocumentNotFound);
  res::Json(w, *document, 200);
}

void Handler::GetByType(http::ResponseWriter& w, http::Request& r) {
  // Not checked against the enum: the database refuses an unknown value, which answers 500.
  auto documents = service_.GetByType(upperCase(r.PathValue("type")));
  if (!documents) return res::WriteServiceError(w, documents.error(), ErrDocumentNotFound);
  res::Json(w, *documents, 200);
}

void Handler::Create(http::ResponseWriter& w, http::Request& r) {
  auto body = req::HandleBody<DocumentRequest>(w, r);
  if (!body) return;
  // The body is not used again, so its strings are moved through to the entity rather than copied.
  auto created = service_.Create(std::move(body->Title), std::move(body->Path),
                                 std::move(body->TypeOfDocument));
  if (!created) return res::WriteServiceError(w, created.error(), ErrDocumentNotFound);
  res::Json(w, *created, 200);
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) {
  auto id = req::PathId(w, r);
  if (!id) return;
  // The request's context goes along because the service hands it to the file cleanup it starts
  // after the row is deleted.
  auto deleted = service_.Delete(r.Ctx, *id);
  if (!deleted) return res::WriteServiceError(w, deleted.error(), ErrDocumentNotFound);
  res::Json(w, *deleted, 200);
}

std::unique_ptr<Handler> NewDocumentHandler(http::Router& router, HandlerDeps deps) {
  return std::make_unique<Handler>(router, deps);
}

}  // namespace quillon::documents
