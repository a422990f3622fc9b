// The object store behind media: one bucket of an S3-compatible store, reached over libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http/request.hpp"

namespace quillon::media {

inline const Error ErrObjectNotFound{"media: object not found"};

struct ObjectInfo {
  std::string ContentType;
  std::int64_t Size = 0;  // the whole object's, also when a range of it was asked for
  std::string ETag;       // as the store sent it, quotes included; empty when it sent none
  std::optional<std::chrono::sys_seconds> LastModified;
};

// An opened object. Destroying Body closes the transfer; reads fail once the context that
// opened it is done.
struct Object {
  ObjectInfo Info;
  std::unique_ptr<http::BodyReader> Body;
};

class ObjectStorage {
 public:
  virtual ~ObjectStorage() = default;
  // ErrObjectNotFound when nothing is stored under `key`.
  virtual Result<Object> Get(const Context& ctx, std::string_view key) = 0;
  // Bytes first..last (inclusive, within the object) alone: the store skips the rest, so a
  // resumed download does not read from the start. ErrObjectNotFound as Get.
  virtual Result<Object> GetRange(const Context& ctx, std::string_view key, std::int64_t first,
                                  std::int64_t last) = 0;
  // The metadata alone, without a byte of the object; ErrObjectNotFound as Get.
  virtual Result<ObjectInfo> Stat(const Context& ctx, std::string_view key) = 0;
  // Stores exactly `size` bytes read from `body`, replacing what `key` held.
  virtual Result<void> Put(const Context& ctx, std::string_view key, http::BodyReader& body,
                           std::int64_t size, std::string_view content_type) = 0;
  // ErrObjectNotFound, with no removal sent, when nothing is stored under `key`.
  virtual Result<void> Remove(const Context& ctx, std::string_view key) = 0;
};

class MinioStorage final : public ObjectStorage {
 public:
  struct Client;  // the curl side: endpoint, credentials and reusable connections

  MinioStorage(std::shared_ptr<Client> client, std::string bucket);
  ~MinioStorage() override;
  MinioStorage(const MinioStorage&) = delete;
  MinioStorage& operator=(const MinioStorage&) = delete;

  Result<Object> Get(const Context& ctx, std::string_view key) override;
  Result<Object> GetRange(const Context& ctx, std::string_view key, std::int64_t first,
                          std::int64_t last) override;
  Result<ObjectInfo> Stat(const Context& ctx, std::string_view key) override;
  Result<void> Put(const Context& ctx, std::string_view key, http::BodyReader& body,
                   std::int64_t size, std::string_view content_type) override;
  Result<void> Remove(const Context& ctx, std::string_view key) override;

 private:
  std::shared_ptr<Client> client_;
  std::string bucket_;
};

// Checks the endpoint ("host" or "host:port", no scheme, no path) and makes sure the bucket
// exists, creating it when missing. Empty keys send every request unsigned.
Result<std::unique_ptr<MinioStorage>> NewMinioStorage(const config::StorageConfig& cfg);

}  // namespace quillon::media
