#include "internal/stackitem/repository.hpp"

#include <span>
#include <string>
#include <utility>

#include "internal/models/mapping.hpp"

namespace quillon::stackitem {
namespace {

namespace mapping = models::mapping;

// Category first, then projects in full: answers trim them to references later.
Result<void> loadRelations(mapping::Runner on, std::span<models::StackItem> items) {
  if (auto done = mapping::LoadCategory(on, items); !done) return done;
  return mapping::LoadProjects(on, items);
}

class Repository final : public IStackItemRepository {
 public:
  explicit Repository(db::Db& database) : database_(database) {}

  Result<std::vector<models::StackItem>> GetAll() override {
    auto items = mapping::Find<models::StackItem>(database_, {.Order = "updated_at desc"});
    if (!items) return std::unexpected(items.error());
    if (auto done = loadRelations(database_, *items); !done) return std::unexpected(done.error());
    return items;
  }

  Result<models::StackItem> GetById(std::uint64_t id) override {
    auto item = mapping::First<models::StackItem>(database_, "id = $1", {std::to_string(id)});
    if (!item) return std::unexpected(item.error());
    if (auto done = loadRelations(database_, std::span(&*item, 1)); !done)
      return std::unexpected(done.error());
    return item;
  }

  Result<bool> Create(const StackItemRequest& req) override {
    models::StackItem item;
    item.Title = req.Title;
    item.Icon = req.Icon;
    item.CategoryID = req.Category;
    if (auto done = mapping::Insert(database_, item); !done) return std::unexpected(done.error());
    return true;
  }

  Result<void> Update(models::StackItem& item) override {
    models::StackItem next = item;
    auto done = database_.Transaction([&](db::Tx& tx) -> Result<void> {
      // Holding the row until the save commits keeps a concurrent delete from slipping in
      // between; a row already gone is not-found, where a bare save would insert it again.
      auto locked = tx.QueryOne("SELECT id FROM stack_items WHERE id = $1 FOR UPDATE",
                                {std::to_string(next.ID)});
      if (!locked) return std::unexpected(locked.error());
      // category_id comes from CategoryID alone, and the links are left as they stand: the
      // loaded projects exist or were removed on purpose by another request.
      return mapping::Save(tx, next, {.Category = true, .Projects = true});
    });
    if (!done) return done;
    item = std::move(next);
    return {};
  }

  Result<void> Delete(models::StackItem& item) override {
    models::StackItem next = item;
    auto done = database_.Transaction([&](db::Tx& tx) -> Result<void> {
      if (auto cleared = mapping::ClearProjects(tx, next); !cleared) return cleared;
      return mapping::Delete(tx, next);
    });
    if (!done) return done;
    next.Projects.emplace();
    item = std::move(next);
    return {};
  }

 private:
  db::Db& database_;
};

}  // namespace

std::unique_ptr<IStackItemRepository> NewStackItemRepository(db::Db& database) {
  return std::make_unique<Repository>(database);
}

}  // namespace quillon::stackitem
