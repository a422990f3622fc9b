/*
 * Turns project requests into store calls and stored records into answers, handing back the first
 * failure without going further. Reads pass through formatBody. Create fills a fresh record from
 * the request, while Update loads the stored one, lays the given fields over it, checks the merged
 * whole and only then saves. Delete loads, deletes through the repository and then gives the photo
 * paths to a background task that runs removePhotos. That task works on the same repository and
 * media service as the request calls.
 */
#include "internal/project/service.hpp"

#include <charconv>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "internal/project/errors.hpp"
#include "internal/project/slug.hpp"
#include "pkg/req/rules.hpp"
#include "platform/log.hpp"
#include "platform/timestamp.hpp"

namespace quillon::project {
namespace {

StackItemResponse formatStackItem(const models::StackItem& item) {
  return {.ID = item.ID, .Title = item.Title, .Icon = item.Icon, .CategoryID = item.CategoryID};
}

ProjectResponse formatBody(const models::Project& p) {
  ProjectResponse out{
      .ID = p.ID,
      .Slug = p.Slug,
      .Description = p.Description,
      .CreatedAt = p.CreatedAt,
      .UpdatedAt = p.UpdatedAt,
      .Title = p.Title,
      .IsNDA = p.IsNDA,
      .SourceCode = p.SourceCode,
      .Repository = p.Repository,
      .URL = p.URL,
      .Type = p.Type,
      .Role = p.Role,
      .Photos = p.Photos,
      .Stack = {},
  };
  // A null Stack means the links were not loaded; it yields the same empty list as a project with
  // no items.
  if (p.Stack) {
    out.Stack.reserve(p.Stack->size());
    for (const auto& item : *p.Stack) out.Stack.push_back(formatStackItem(item));
  }
  return out;
}

// Entities known only by their id, in order, duplicates kept.
std::vector<models::StackItem> stackFromIds(const std::vector<std::uint64_t>& ids) {
  // Only ID is set, so these entities are good for linking and not for display: {7, 3, 7} gives
  // three items in that order with their other fields at the defaults.
  std::vector<models::StackItem> out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) out[i].ID = ids[i];
  return out;
}

// Midnight UTC of a YYYY-MM-DD date: a project's date has no time of day.
Result<Timestamp> parseDate(std::string_view text) {
  int year = 0, month = 0, day = 0;
  // Reads one fixed-width number and demands that all len characters are used, so "1x" fails
  // instead of passing as 1. For "2024-03-09" the three calls give 2024, 3 and 9.
  const auto number = [&](std::size_t at, std::size_t len, int& out) {
    const char* first = text.data() + at;
    auto [ptr, ec] = std::from_chars(first, first + len, out);
    return ec == std::errc() && ptr == first + len;
  };
  // IsDate has to come first: number reads at fixed offsets with no bounds check of its own, and
  // || skips it once IsDate has refused the text.
  if (!req::IsDate(text) || !number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day))
    return Fail(fmt::format("project: invalid date {:?}", text));
  return Timestamp::MidnightUTC(year, month, day);
}

// An NDA project passes unchecked. For a public one every gap is collected before failing, so the
// caller learns them all at once: with only url filled in, the message ends in "sourceCode,
// repository, photos".
Result<void> validatePublic(const models::Project& p) {
  if (p.IsNDA) return {};
  std::string missing;
  const auto need = [&](bool absent, std::string_view name) {
    if (!absent) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  need(p.SourceCode.empty(), "sourceCode");
  need(p.URL.empty(), "url");
  need(p.Repository.empty(), "repository");
  // A null photo list and an empty one both count as missing.
  need(!p.Photos || p.Photos->empty(), "photos");
  if (missing.empty()) return {};
  return std::unexpected(
      WrapAs(ErrPublicProjectIncomplete, ErrPublicProjectIncomplete.Message() + ": " + missing));
}

// An absent field keeps the stored value, but a given empty one overwrites it: "" clears a
// description.
template <class T>
void mergeField(T& into, const std::optional<T>& given) {
  if (given) into = *given;
}

// Log lines must never end a cleanup task, let alone the process.
template <class... Args>
void logQuietly(fmt::format_string<Args...> format, Args&&... args) noexcept {
  // The function is noexcept, so an exception leaving it would call std::terminate. Whatever
  // formatting or writing throws is swallowed and that log line is lost.
  try {
    log::Printf(format, std::forward<Args>(args)...);
  } catch (...) {
  }
}

// Has to run after the project's row is gone, or PathInUse would find the project itself and keep
// its photos. Each path is handled alone: a failure is logged and the loop goes on.
void removePhotos(const Context& ctx, IMediaService& media, IProjectRepository& repo,
                  const std::vector<std::string>& photos) {
  for (const std::string& path : photos) {
    // Another record may name the same file (a photo reused, a document); it stays then.
    auto in_use = repo.PathInUse(path);
    // When the lookup fails, use by another record can't be ruled out, so the photo is kept.
    if (!in_use) {
      logQuietly("project: failed to delete photo {:?}: {}", path, in_use.error().Message());
      continue;
    }
    if (*in_use) {
      logQuietly("project: photo {:?} still in use, kept", path);
      continue;
    }
    if (auto removed = media.Delete(ctx, path); !removed)
      logQuietly("project: failed to delete photo {:?}: {}", path, removed.error().Message());
  }
}

}  // namespace

// Repository is dereferenced at once and must not be null. MediaService may be null, and then
// Tasks may be too.
Service::Service(ServiceDeps deps)
    : repo_(*deps.Repository), media_(deps.MediaService), tasks_(deps.Tasks) {
  // Checked here so that startCleanup, reached only with a media service, can use tasks_ without a
  // test.
  if (media_ != nullptr && tasks_ == nullptr)
    throw std::invalid_argument("project: a media service needs Tasks to run the cleanups");
}

Result<ProjectsResponse> Service::GetAll() {
  auto projects = repo_.GetAll();
  if (!projects) return std::unexpected(projects.error());
  ProjectsResponse out;
  out.Items.reserve(projects->size());
  for (const auto& p : *projects) out.Items.push_back(formatBody(p));
  out.Length = static_cast<std::int64_t>(out.Items.size());
  return out;
}

Result<ProjectResponse> Service::GetBySlug(std::string_view slug) {
  auto project = repo_.GetBySlug(slug);
  if (!project) return std::unexpected(project.error());
  return formatBody(*project);
}

// Slug and date are worked out before the store is touched, so a bad title or date writes nothing.
// An absent stack is stored as an empty list, not null.
Result<models::Project> Service::Create(const ProjectRequest& req) {
  auto slug = MakeSlug(req.Title);
  if (!slug) return std::unexpected(slug.error());
  auto date = parseDate(req.Date);
  if (!date) return std::unexpected(date.error());
  models::Project p;
  p.Description = req.Description;
  p.Repository = req.Repository;
  p.SourceCode = req.SourceCode;
  p.Slug = std::move(*slug);
  p.Photos = req.Photos;
  p.Title = req.Title;
  p.IsNDA = req.IsNDA;
  p.Date = *date;
  p.Role = req.Role;
  p.URL = req.URL;
  p.Type = req.Type;
  // The create rules stand in for the NDA rule here.
  p.Stack = stackFromIds(req.Stack.value_or(std::vector<std::uint64_t>{}));
  return repo_.Create(std::move(p));
}

// The repository writes every column, so fields the request leaves out must come from the row
// loaded here.
Result<models::Project> Service::Update(std::uint64_t id, const ProjectUpdateDTO& dto) {
  auto stored = repo_.GetById(id);
  if (!stored) return std::unexpected(stored.error());
  models::Project updated = std::move(*stored);
  updated.Stack.reset();  // links change only through the replacement list below
  mergeField(updated.Title, dto.Title);
  mergeField(updated.Description, dto.Description);
  mergeField(updated.Role, dto.Role);
  mergeField(updated.SourceCode, dto.SourceCode);
  mergeField(updated.URL, dto.URL);
  mergeField(updated.Repository, dto.Repository);
  mergeField(updated.IsNDA, dto.IsNDA);
  // Type and Photos can be replaced but not set back to null, since a null in the request means
  // "leave as is".
  if (dto.Type) updated.Type = dto.Type;
  if (dto.Photos) updated.Photos = dto.Photos;
  if (dto.Date) {
    auto date = parseDate(*dto.Date);
    if (!date) return std::unexpected(date.error());
    updated.Date = *date;
  }
  // Tests the merged project, not the request: setting IsNDA to false on a project stored without
  // photos fails unless the same request brings some.
  if (auto valid = validatePublic(updated); !valid) return std::unexpected(valid.error());
  // Stays empty when the request has no stack, which leaves the links alone; an empty list in the
  // request is passed on and removes them.
  std::optional<std::vector<models::StackItem>> replacement;
  if (dto.Stack) replacement = stackFromIds(*dto.Stack);
  return repo_.Update(std::move(updated), std::move(replacement));
}

Result<models::Project> Service::Delete(const Context& ctx, std::uint64_t id) {
  auto project = repo_.GetById(id);
  if (!project) return std::unexpected(project.error());
  // The loaded project is moved away here, so the photo paths are read from the returned one
  // below.
  auto deleted = repo_.Delete(std::move(*project));
  if (!deleted) return std::unexpected(deleted.error());
  // Only now: the row is committed as gone, so a failed delete never loses a photo.
  if (media_ != nullptr && deleted->Photos && !deleted->Photos->empty())
    startCleanup(ctx, *deleted->Photos);
  return deleted;
}

void Service::startCleanup(const Context& ctx, std::vector<std::string> photos) {
  // The answer may be written and the client gone long before the photos are. The task holds
  // no pointer to the service, which may be gone before the task ends.
  IMediaService* media = media_;
  IProjectRepository* repo = &repo_;
  // Takes its own copy of the paths and must be built before the Start call, where Run moves
  // photos away.
  auto refused = [photos](std::string_view why) {  // no thread to be had: the photos stay
    for (const std::string& path : photos)
      logQuietly("project: failed to delete photo {:?}: {}", path, why);
  };
  tasks_->Start(
      ctx, mediaCleanupTimeout,
      {.Run = [media, repo, photos = std::move(photos)](
                  const Context& cleanup_ctx) { removePhotos(cleanup_ctx, *media, *repo, photos); },
       .PanicLog = "project: photo cleanup panicked",
       .Refused = std::move(refused)});
}

std::unique_ptr<Service> NewProjectService(ServiceDeps deps) {
  return std::make_unique<Service>(deps);
}

}  // namespace quillon::project
