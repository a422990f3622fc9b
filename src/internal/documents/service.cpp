#include "internal/documents/service.hpp"

#include <stdexcept>
#include <string_view>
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
    : repo_(*deps.Repository), media_(deps.MediaService), config_(deps.Config), tasks_(deps.Tasks) {
  if (media_ != nullptr && tasks_ == nullptr)
    throw std::invalid_argument("documents: a media service needs Tasks to run the cleanups");
}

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
  // The task holds no pointer to the service, which may be gone before the task ends.
  IMediaService* media = media_;
  IDocumentRepository* repo = &repo_;
  tasks_->Start(
      ctx, mediaCleanupTimeout,
      {.Run = [media, repo,
               path](const Context& cleanup_ctx) { removeMedia(cleanup_ctx, *media, *repo, path); },
       .PanicLog = "documents: media cleanup panicked",
       // No thread to be had: the file stays.
       .Refused = [path](std::string_view why) { logFailed(path, why); }});
}

std::unique_ptr<Service> NewDocumentService(ServiceDeps deps) {
  return std::make_unique<Service>(deps);
}

}  // namespace quillon::documents
