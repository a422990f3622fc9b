// What other modules (projects, documents) need of media; media::Service implements it.
#pragma once

#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace quillon::media {

// Removing a file a module recorded.
class IMediaService {
 public:
  virtual ~IMediaService() = default;
  // ErrObjectNotFound when nothing is stored there; a path outside the folders is refused.
  virtual Result<void> Delete(const Context& ctx, std::string_view publicPath) = 0;
};

}  // namespace quillon::media
