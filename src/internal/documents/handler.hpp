// The five document routes: public reads, ADMIN-only create and delete.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/documents/service.hpp"
#include "pkg/cache/cache.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"

namespace quillon::documents {

struct HandlerDeps {
  const config::Config* Config = nullptr;
  documents::Service* Service = nullptr;
  cache::Answers* Answers = nullptr;  // null: every read runs the handler
};

// Registers the routes when built. They capture `this`, so a Handler is never copied or moved
// and must outlive the router's use of them.
class Handler {
 public:
  Handler(http::Router& router, HandlerDeps deps);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void GetAll(http::ResponseWriter& w, http::Request& r);
  void GetById(http::ResponseWriter& w, http::Request& r);
  void GetByType(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);

 private:
  documents::Service& service_;
};

std::unique_ptr<Handler> NewDocumentHandler(http::Router& router, HandlerDeps deps);

}  // namespace quillon::documents
