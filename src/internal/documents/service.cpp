#include "internal/documents/service.hpp"

#include <exception>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/documents/errors.hpp"
#include "platform/log.hpp"

namespace quillon::documents {
namespace {

void logFailed(const std::string& path, std::string_view why) noexcept {
  try {
    log::Printf("documents: failed to delete media {:?}: {}", path, why);
  } catch (...) {  // a log line is not worth the process
  }
}

void logPanicked(std::string_view what) noexcept {
  try {
    log::Printf("documents: media cleanup panicked: {}", what);
  } catch (...) {
  }
}

// The file may have been recorded again (another document, a project photo) since it was
// uploaded, so it is removed only when nothing names it any more.
void removeMedia(const Context& ctx, IMediaService& media, IDocumentRepository& repo,
                 const std::string& path) {
  auto in_use = repo.PathInUse(path);
  if (!in_use) return logFailed(path, in_use.error().Message());
  if (*in_use) {
    log::Printf("documents: media {:?} still in use, kept", path);
    return;
  }
  if (auto removed = media.Delete(ctx, path); !removed) logFailed(path, removed.error().Message());
}

}  // namespace

Service::Service(ServiceDeps deps)
    : repo_(*deps.Repository), media_(deps.MediaService), config_(deps.Config) {}

Result<std::vector<models::Document>> Service::GetAll() { return repo_.GetAll(); }

Result<models::Document> Service::GetById(std::uint64_t id) { return repo_.GetById(id); }

Result<std::vector<models::Document>> Service::GetByType(const enums::DocumentType& type) {
  return repo_.GetByType(type);
}

Result<models::Document> Service::Create(std::string title, std::string path,
                                         enums::DocumentType type) {
  return repo_.Create(std::move(title), std::move(path), std::move(type));
}

Result<models::Document> Service::Delete(const Context& ctx, std::uint64_t id) {
  auto document = repo_.GetById(id);
  if (!document) return std::unexpected(document.error());
  if (document->ID == 0) return std::unexpected(ErrDocumentNotFound);
  if (auto deleted = repo_.Delete(*document); !deleted) return std::unexpected(deleted.error());
  // Only now: the row is committed as gone, so a failed delete never loses the file.
  if (media_ != nullptr && !document->Path.empty()) startCleanup(ctx, document->Path);
  return document;
}

void Service::startCleanup(const Context& ctx, const std::string& path) {
  auto timed = WithTimeout(WithoutCancel(ctx), mediaCleanupTimeout);
  Context cleanup_ctx = std::move(timed.first);
  std::function<void()> cancel = std::move(timed.second);
  // The task holds no pointer to the service, which may be gone before the task ends.
  std::shared_ptr<CleanupTasks> tasks = tasks_;
  IMediaService* media = media_;
  IDocumentRepository* repo = &repo_;
  tasks->Started();
  auto task = [ctx = std::move(cleanup_ctx), cancel, media, repo, path, tasks] {
    try {
      removeMedia(ctx, *media, *repo, path);
    } catch (const std::exception& e) {
      logPanicked(e.what());
    } catch (...) {
      logPanicked("unknown exception");
    }
    cancel();
    tasks->Finished();
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {  // no thread to be had: the file stays
    logFailed(path, e.what());
    cancel();
    tasks->Finished();
  }
}

std::unique_ptr<Service> NewDocumentService(ServiceDeps deps) {
  return std::make_unique<Service>(deps);
}

}  // namespace quillon::documents
