// The document rules: plain reads and writes, and a delete that removes the stored file after
// the row is gone, on a task of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "internal/documents/repository.hpp"
#include "internal/media/service.hpp"
#include "internal/models/models.hpp"
#include "pkg/enums/enums.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace quillon::documents {

using IMediaService = media::IMediaService;

// How long a background file removal may take.
inline constexpr std::chrono::seconds mediaCleanupTimeout{30};

// Counts the cleanup tasks a service started and those still running. Shared with every task,
// so it outlives the service; nothing in production waits on it.
class CleanupTasks {
 public:
  void Started();
  void Finished();
  std::size_t StartedCount() const;
  // True once no task is running; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  std::size_t started_ = 0;
  std::size_t running_ = 0;
};

struct ServiceDeps {
  IDocumentRepository* Repository = nullptr;
  IMediaService* MediaService = nullptr;  // none: deleted documents keep their files
  const config::Config* Config = nullptr;
};

// Errors of the repository are passed on unchanged. Repository and media service must outlive
// every cleanup task, as they do when the module owns them for good.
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

  // For tests, which wait for the tasks rather than sleep.
  std::shared_ptr<const CleanupTasks> Cleanups() const { return tasks_; }

 private:
  void startCleanup(const Context& ctx, const std::string& path);

  IDocumentRepository& repo_;
  IMediaService* media_;
  const config::Config* config_;
  std::shared_ptr<CleanupTasks> tasks_ = std::make_shared<CleanupTasks>();
};

std::unique_ptr<Service> NewDocumentService(ServiceDeps deps);

}  // namespace quillon::documents
