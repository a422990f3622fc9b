// Assembly of the media module: object store, service and handler on two routers.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/media/handler.hpp"
#include "internal/media/service.hpp"
#include "internal/media/storage.hpp"
#include "platform/error.hpp"
#include "platform/http/router.hpp"

namespace quillon::media {

struct ModuleDeps {
  const config::Config* Config = nullptr;
  http::Router* PublicRouter = nullptr;  // the root router, for serving under /uploads
  ObjectStorage* Storage = nullptr;      // optional; built from Config.Storage when absent
};

// Owns the layers for good, since the registered routes point into Handler. Moving it moves
// only the pointers.
struct MediaModule {
  std::unique_ptr<ObjectStorage> OwnedStorage;  // set when the module built its own client
  std::unique_ptr<Service> MediaService;
  std::unique_ptr<media::Handler> Handler;
};

// Registers the upload and delete routes on `router` (the API router) and the serving routes on
// deps.PublicRouter. Fails with a message when Config or PublicRouter is missing; ends the process
// with status 1 when its own object-store client cannot be set up.
Result<MediaModule> NewMediaModule(http::Router& router, const ModuleDeps& deps);

}  // namespace quillon::media
