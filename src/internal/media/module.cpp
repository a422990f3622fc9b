/*
 * Builds the media layers from the bottom up, object store, then service, then handler, each given
 * plain pointers to those before it, and returns the ones it owns together so that one owner keeps
 * them alive.
 */
#include "internal/media/module.hpp"

#include <string>

#include "internal/media/image.hpp"
#include "platform/log.hpp"

namespace quillon::media {

Result<MediaModule> NewMediaModule(http::Router& router, const ModuleDeps& deps) {
  if (deps.Config == nullptr || deps.PublicRouter == nullptr)
    return Fail("media: module requires Config and PublicRouter");
  MediaModule m;
  if (const std::size_t stale = RemoveStaleConversions(); stale > 0)
    log::Printf("media: removed {} conversion folders left by a process that was killed", stale);
  // A store passed in stays the caller's: OwnedStorage is left null, and the store must outlive
  // the service, which keeps a reference to it.
  ObjectStorage* storage = deps.Storage;
  if (storage == nullptr) {
    auto built = NewMinioStorage(deps.Config->Storage);
    if (!built) log::Fatal("media: failed to init object storage: " + built.error().Message());
    m.OwnedStorage = std::move(*built);
    storage = m.OwnedStorage.get();
  }
  m.MediaService = NewMediaService({.Storage = storage,
                                    .PublicBaseURL = std::string(kPublicBaseURL),
                                    .ConvertMemory = deps.Config->Media.ConvertMemory});
  m.Handler =
      NewMediaHandler(router, *deps.PublicRouter,
                      {.Config = deps.Config, .Service = m.MediaService.get(), .Storage = storage});
  return m;
}

}  // namespace quillon::media
