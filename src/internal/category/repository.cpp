#include "internal/category/repository.hpp"

#include <string>
#include <utility>

#include "internal/models/mapping.hpp"

namespace quillon::category {
namespace {

namespace mapping = models::mapping;

class Repository final : public ICategoryRepository {
 public:
  explicit Repository(db::Db& database) : database_(database) {}

  Result<std::vector<models::Category>> GetAll() override {
    auto categories = mapping::Find<models::Category>(database_, {.Order = "updated_at asc"});
    if (!categories) return std::unexpected(categories.error());
    if (auto loaded = mapping::LoadStackItems(database_, *categories, models::StackItemSelect);
        !loaded)
      return std::unexpected(loaded.error());
    return categories;
  }

  Result<models::Category> GetById(std::uint64_t id) override {
    auto category = mapping::First<models::Category>(database_, "id = $1", {std::to_string(id)});
    if (!category) return std::unexpected(category.error());
    if (auto loaded = mapping::LoadStackItems(database_, *category, models::StackItemSelect);
        !loaded)
      return std::unexpected(loaded.error());
    return category;
  }

  Result<models::Category> Create(models::Category category) override {
    if (auto done = mapping::Insert(database_, category); !done)
      return std::unexpected(done.error());
    return category;
  }

  Result<models::Category> Update(models::Category category) override {
    auto done = database_.Transaction([&](db::Tx& tx) -> Result<void> {
      // The lock keeps a concurrent delete out until the save commits, and a row that is already
      // gone is not-found here, where a bare save would insert it again under its id.
      auto locked = tx.QueryOne("SELECT id FROM categories WHERE id = $1 FOR UPDATE",
                                {std::to_string(category.ID)});
      if (!locked) return std::unexpected(locked.error());
      // The loaded stack items already name this category; writing them back could only revive
      // one that another request deleted meanwhile, or pull back one it moved.
      return mapping::Save(tx, category, {.StackItems = true});
    });
    if (!done) return std::unexpected(done.error());
    return category;
  }

  Result<bool> Delete(models::Category category) override {
    if (auto done = mapping::Delete(database_, category); !done)
      return std::unexpected(done.error());
    return true;
  }

 private:
  db::Db& database_;
};

}  // namespace

std::unique_ptr<ICategoryRepository> NewCategoryRepository(db::Db& database) {
  return std::make_unique<Repository>(database);
}

}  // namespace quillon::category
