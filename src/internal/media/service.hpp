// The media service: stores uploaded files in their folder and deletes them by public path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/media/folders.hpp"
#include "internal/media/image.hpp"
#include "internal/media/imedia_service.hpp"
#include "internal/media/storage.hpp"
#include "internal/media/validation.hpp"
#include "pkg/res/record.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace quillon::media {

inline constexpr std::int64_t maxUploadMemory = 32 * kMb;
// Room for boundaries and part headers on top of a folder's own file limit.
inline constexpr std::int64_t multipartOverhead = 1 * kMb;
inline constexpr std::string_view kPublicBaseURL = "/uploads";

struct MediaResponse {
  std::string Url;
  std::string Name;
  std::string OriginalName;
  std::string MimeType;
  std::int64_t Size = 0;
  static constexpr auto Fields() {
    return std::make_tuple(res::F("url", &MediaResponse::Url), res::F("name", &MediaResponse::Name),
                           res::F("originalName", &MediaResponse::OriginalName),
                           res::F("mimeType", &MediaResponse::MimeType),
                           res::F("size", &MediaResponse::Size));
  }
};

struct ServiceDeps {
  ObjectStorage* Storage = nullptr;
  std::string PublicBaseURL;
  std::uint64_t ConvertMemory = kDefaultConvertMemory;  // each ffmpeg child's address space
};

class Service final : public IMediaService {
 public:
  explicit Service(ServiceDeps deps);

  // Stores every file in order; the first failure ends the upload, files stored before it stay.
  Result<std::vector<MediaResponse>> Upload(const Context& ctx,
                                            const std::vector<UploadFile>& files,
                                            std::string_view folder);
  Result<void> Delete(const Context& ctx, std::string_view publicPath) override;

 private:
  ObjectStorage& storage_;
  std::string publicBaseURL_;
  ConvertLimits convert_;
};

std::unique_ptr<Service> NewMediaService(ServiceDeps deps);

}  // namespace quillon::media
