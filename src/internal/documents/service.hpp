// The document rules: plain reads and writes, and a delete that removes the stored file after
// the row is gone, on a task of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "internal/documents/repository.hpp"
#include "internal/media/imedia_service.hpp"
#include "internal/models/models.hpp"
#include "pkg/enums/enums.hpp"
#include "platform/background_tasks.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace quillon::documents {

using IMediaService = media::IMediaService;

// How long a background file removal may take.
inline constexpr std::chrono::seconds mediaCleanupTimeout{30};

struct ServiceDeps {
  IDocumentRepository* Repository = nullptr;
  IMediaService* MediaService = nullptr;  // none: deleted documents keep their files
  const config::Config* Config = nullptr;
  BackgroundTasks* Tasks = nullptr;  // runs the file removals; required with MediaService
};

// Errors of the repository are passed on unchanged. Repository and media service must outlive
// every cleanup task, as they do when the owner of Tasks is destroyed first.
class Service {
 public:
  explicit Service(ServiceDeps deps);

  Result<std::vector<models::Document>> GetAll();
  Result<models::Document> GetById(std::uint64_t id);
  Result<std::vector<models::Document>> GetByType(const enums::DocumentType& type);
  Result<models::Document> Create(std::string title, std::string path, enums::DocumentType type);
  // The document as read before deletion; ErrDocumentNotFound, deleting nothing, for an id
  // without a row. Once the row is gone the file is removed in the background: its outcome is
  // only logged, and `ctx` lends it its values but not its cancellation.
  Result<models::Document> Delete(const Context& ctx, std::uint64_t id);

 private:
  void startCleanup(const Context& ctx, const std::string& path);

  IDocumentRepository& repo_;
  IMediaService* media_;
  const config::Config* config_;
  BackgroundTasks* tasks_;
};

std::unique_ptr<Service> NewDocumentService(ServiceDeps deps);

}  // namespace quillon::documents
