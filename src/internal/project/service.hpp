// The project rules: slugs fixed at creation, partial updates checked by the NDA rule after the
// merge, and deletes whose photos are removed afterwards on a task of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/media/imedia_service.hpp"
#include "internal/models/models.hpp"
#include "internal/project/records.hpp"
#include "internal/project/repository.hpp"
#include "platform/background_tasks.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace quillon::project {

using IMediaService = media::IMediaService;

// The limit of one whole photo cleanup, however many photos it has.
inline constexpr std::chrono::seconds mediaCleanupTimeout{30};

struct ServiceDeps {
  IProjectRepository* Repository = nullptr;
  IMediaService* MediaService = nullptr;  // none: deleted projects keep their photos
  BackgroundTasks* Tasks = nullptr;       // runs the photo cleanups; required with MediaService
};

// Repository errors are passed on unchanged; the handler maps their kinds. Repository and media
// service must outlive every cleanup task, as they do when the owner of Tasks is destroyed first.
class Service {
 public:
  explicit Service(ServiceDeps deps);

  Result<ProjectsResponse> GetAll();
  Result<ProjectResponse> GetBySlug(std::string_view slug);
  // The inserted project, its stack one entry per requested id, known only by the id. A taken
  // slug is the duplicate-key kind, an unknown stack id the foreign-key kind.
  Result<models::Project> Create(const ProjectRequest& req);
  // Merges the given fields into the stored project and saves it; the slug never changes.
  // ErrPublicProjectIncomplete, writing nothing, when the merged project is public but lacks a
  // link or photos. The stack is null unless a non-empty `stack` was given.
  Result<models::Project> Update(std::uint64_t id, const ProjectUpdateDTO& dto);
  // The project as stored, with a null stack. Its photos are removed afterwards in the
  // background, with ctx's values but not its cancellation; failures are only logged.
  Result<models::Project> Delete(const Context& ctx, std::uint64_t id);

 private:
  void startCleanup(const Context& ctx, std::vector<std::string> photos);

  IProjectRepository& repo_;
  IMediaService* media_;
  BackgroundTasks* tasks_;
};

std::unique_ptr<Service> NewProjectService(ServiceDeps deps);

}  // namespace quillon::project
