// The five category routes: public reads, ADMIN-only writes.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/category/service.hpp"
#include "pkg/cache/cache.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"

namespace quillon::category {

struct HandlerDeps {
  const config::Config* Config = nullptr;
  category::Service* Service = nullptr;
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
  void GetOne(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);

 private:
  category::Service& service_;
};

std::unique_ptr<Handler> NewCategoryHandler(http::Router& router, HandlerDeps deps);

}  // namespace quillon::category
