// The stack item store over the shared database handle.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/models/models.hpp"
#include "internal/stackitem/records.hpp"
#include "pkg/db/db.hpp"
#include "platform/error.hpp"

namespace quillon::stackitem {

// Errors are the database handle's translated kinds (db::ErrRecordNotFound, db::ErrForeignKey,
// ...).
class IStackItemRepository {
 public:
  virtual ~IStackItemRepository() = default;
  // Most recently updated first, each with its category and projects loaded.
  virtual Result<std::vector<models::StackItem>> GetAll() = 0;
  // With category and projects loaded; db::ErrRecordNotFound when no row has the id.
  virtual Result<models::StackItem> GetById(std::uint64_t id) = 0;
  // Inserts a row from the request alone: no category is read and no project linked.
  virtual Result<bool> Create(const StackItemRequest& req) = 0;
  // Writes every column of the item's row (updated_at now); `item` takes the saved values and is
  // left as it was on failure. db::ErrRecordNotFound when the row has gone: nothing is re-created.
  virtual Result<void> Update(models::StackItem& item) = 0;
  // Removes the item's project links, then its row, in one transaction; the item's project list
  // ends up empty.
  virtual Result<void> Delete(models::StackItem& item) = 0;
};

std::unique_ptr<IStackItemRepository> NewStackItemRepository(db::Db& database);

}  // namespace quillon::stackitem
