// The project store over the shared database handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/models/models.hpp"
#include "pkg/db/db.hpp"
#include "platform/error.hpp"

namespace quillon::project {

// Errors are the database handle's translated kinds (db::ErrRecordNotFound, ErrDuplicatedKey,
// ErrForeignKey, ...). Loaded stacks carry only id, title, icon and category id of each item.
class IProjectRepository {
 public:
  virtual ~IProjectRepository() = default;
  // Most recently updated first, each with its stack loaded.
  virtual Result<std::vector<models::Project>> GetAll() = 0;
  // Exact, case-sensitive match; db::ErrRecordNotFound when none.
  virtual Result<models::Project> GetBySlug(std::string_view slug) = 0;
  virtual Result<models::Project> GetById(std::uint64_t id) = 0;
  // Inserts the row and one link per stack entry (each known by its id) in one transaction.
  virtual Result<models::Project> Create(models::Project project) = 0;
  // Writes every column of the row, then, only when `stack` is given, makes the links exactly
  // those ids ([] removes all), in one transaction. db::ErrRecordNotFound, writing nothing,
  // when the row has gone meanwhile.
  virtual Result<models::Project> Update(models::Project project,
                                         std::optional<std::vector<models::StackItem>> stack) = 0;
  // Removes the links, then the row, in one transaction; the result's stack is null.
  virtual Result<models::Project> Delete(models::Project project) = 0;
  // True when a project or a document still names the stored file at `path`.
  virtual Result<bool> PathInUse(std::string_view path) = 0;
};

std::unique_ptr<IProjectRepository> NewProjectRepository(db::Db& database);

}  // namespace quillon::project
