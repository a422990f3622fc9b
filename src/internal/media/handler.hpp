// The media endpoints: ADMIN uploads and deletes on the API router, public serving under /uploads.
#pragma once

#include <memory>
#include <vector>

#include "config/config.hpp"
#include "internal/media/service.hpp"
#include "internal/media/storage.hpp"
#include "internal/media/validation.hpp"
#include "platform/error.hpp"
#include "platform/http/multipart.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"

namespace quillon::media {

struct HandlerDeps {
  const config::Config* Config = nullptr;
  media::Service* Service = nullptr;
  ObjectStorage* Storage = nullptr;
};

// Registers the routes when built. They capture `this`, so a Handler is never copied or moved.
class Handler {
 public:
  Handler(http::Router& router, http::Router& publicRouter, HandlerDeps deps);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void Upload(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void Serve(http::ResponseWriter& w, http::Request& r);
  void Forbidden(http::ResponseWriter& w, http::Request& r);

 private:
  media::Service& service_;
  ObjectStorage& storage_;
};

std::unique_ptr<Handler> NewMediaHandler(http::Router& router, http::Router& publicRouter,
                                         HandlerDeps deps);

// The "file" parts of a parsed form that carry a file name, in order. Their readers reach spool
// files owned by `form`, so the result is used while the form lives.
Result<std::vector<UploadFile>> readUploadFiles(const http::Form& form);

// The answer to an error of this module; unknown errors become 500 with their text kept back.
void writeMediaError(http::ResponseWriter& w, const Error& err);

}  // namespace quillon::media
