/*
 * Stores projects together with their links to stack items, and answers whether a media path is
 * still in use. Reads fetch the project rows first and then fill in their stacks. Create and
 * update refuse a type list that would not survive storage before they send any SQL. Update and
 * delete touch the row and its links inside one transaction, so both change or neither does.
 */
#include "internal/project/repository.hpp"

#include <fmt/format.h>

#include <span>
#include <string>
#include <utility>

#include "internal/models/mapping.hpp"
#include "internal/models/media_refs.hpp"

namespace quillon::project {
namespace {

namespace mapping = models::mapping;

// Taking a span lets one loader serve both reads: GetAll passes its whole vector, getOne a span of
// length one.
Result<void> loadStack(mapping::Runner on, std::span<models::Project> projects) {
  return mapping::LoadStack(on, projects, models::StackItemSelect);
}

// A type the unquoted array literal would change is refused, as the database refuses any label
// it lacks, rather than stored as another.
Result<void> typesKeptWhole(const enums::ProjectTypes& types) {
  if (!types) return {};
  for (const std::string& type : *types)
    if (!enums::ValueKeeps(type)) return Fail(fmt::format("project: no project type {:?}", type));
  return {};
}

class Repository final : public IProjectRepository {
 public:
  explicit Repository(db::Db& database) : database_(database) {}

  Result<std::vector<models::Project>> GetAll() override {
    auto projects = mapping::Find<models::Project>(database_, {.Order = "updated_at desc"});
    if (!projects) return std::unexpected(projects.error());
    // A failed stack load fails the whole read, so a caller never gets projects whose stack is
    // silently missing.
    if (auto done = loadStack(database_, *projects); !done) return std::unexpected(done.error());
    return projects;
  }

  Result<models::Project> GetBySlug(std::string_view slug) override {
    // Sent, it would be cut at the NUL and find the project named by what precedes it.
    if (!db::Storable(slug)) return std::unexpected(db::ErrRecordNotFound);
    return getOne("slug = $1", std::string(slug));
  }

  Result<models::Project> GetById(std::uint64_t id) override {
    return getOne("id = $1", std::to_string(id));
  }

  Result<models::Project> Create(models::Project project) override {
    if (auto kept = typesKeptWhole(project.Type); !kept) return std::unexpected(kept.error());
    if (auto done = mapping::Insert(database_, project); !done)
      return std::unexpected(done.error());
    return project;
  }

  Result<models::Project> Update(models::Project project,
                                 std::optional<std::vector<models::StackItem>> stack) override {
    if (auto kept = typesKeptWhole(project.Type); !kept) return std::unexpected(kept.error());
    auto done = database_.Transaction([&](db::Tx& tx) -> Result<void> {
      // Holding the row until commit keeps a concurrent delete out; a row already gone is
      // not-found, where a bare save would bring it back.
      auto locked = tx.QueryOne("SELECT id FROM projects WHERE id = $1 FOR UPDATE",
                                {std::to_string(project.ID)});
      if (!locked) return std::unexpected(locked.error());
      if (auto saved = mapping::Save(tx, project, {.Stack = true}); !saved) return saved;
      // No list leaves the stored links alone, while an empty list goes on to ReplaceStack and
      // removes them all. Returning success here still commits the saved row.
      if (!stack) return {};
      return mapping::ReplaceStack(tx, project, std::move(*stack));
    });
    if (!done) return std::unexpected(done.error());
    return project;
  }

  Result<models::Project> Delete(models::Project project) override {
    auto done = database_.Transaction([&](db::Tx& tx) -> Result<void> {
      // Links go before the row they point to. Sharing the transaction means that if the row's
      // delete then fails, the links are restored with it.
      if (auto cleared = mapping::ClearStack(tx, project); !cleared) return cleared;
      return mapping::Delete(tx, project);
    });
    if (!done) return std::unexpected(done.error());
    return project;
  }

  Result<bool> PathInUse(std::string_view path) override {
    return models::MediaPathInUse(database_, path);
  }

 private:
  // The where text becomes part of the SQL, so callers must pass fixed text and put the looked-up
  // value in arg, which is bound as $1.
  Result<models::Project> getOne(std::string_view where, std::string arg) {
    auto project = mapping::First<models::Project>(database_, where, {std::move(arg)});
    if (!project) return std::unexpected(project.error());
    // The span points at the project inside the result, so its stack is filled in place and the
    // same object is returned.
    if (auto done = loadStack(database_, std::span(&*project, 1)); !done)
      return std::unexpected(done.error());
    return project;
  }

  // Borrowed, not owned: the database must outlive this object, including cleanup tasks that still
  // call PathInUse.
  db::Db& database_;
};

}  // namespace

std::unique_ptr<IProjectRepository> NewProjectRepository(db::Db& database) {
  return std::make_unique<Repository>(database);
}

}  // namespace quillon::project
