// The category store over the shared database handle.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/models/models.hpp"
#include "pkg/db/db.hpp"
#include "platform/error.hpp"

namespace quillon::category {

// Errors are the database handle's, passed on as it translated them (db::ErrRecordNotFound,
// db::ErrForeignKey, or the server's own text).
class ICategoryRepository {
 public:
  virtual ~ICategoryRepository() = default;
  // Least recently updated first, each with its stack items (id, title, icon, category id).
  virtual Result<std::vector<models::Category>> GetAll() = 0;
  // With its stack items loaded as for GetAll; db::ErrRecordNotFound when no row has the id.
  virtual Result<models::Category> GetById(std::uint64_t id) = 0;
  // Inserts the row; the result carries the new id and timestamps.
  virtual Result<models::Category> Create(models::Category category) = 0;
  // Writes every column of the row, updated_at set to now. db::ErrRecordNotFound when the row
  // has gone since it was read: nothing is brought back.
  virtual Result<models::Category> Update(models::Category category) = 0;
  // Removes the row; an id without a row is not an error.
  virtual Result<bool> Delete(models::Category category) = 0;
};

std::unique_ptr<ICategoryRepository> NewCategoryRepository(db::Db& database);

}  // namespace quillon::category
