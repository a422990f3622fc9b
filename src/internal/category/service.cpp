/*
 * Turns stored categories into answer records and applies the rules that sit between the handler
 * and the repository. Reads fetch entities and pass them through one formatter, while a rename and
 * a delete first load the stored row, so a missing id ends there with the store's error. Create
 * alone hands back the bare entity.
 */
#include "internal/category/service.hpp"

#include <utility>

#include "internal/category/errors.hpp"

namespace quillon::category {
namespace {

CategoryResponse formatCategory(const models::Category& c) {
  CategoryResponse out{
      .Id = c.ID,
      .CreatedAt = c.CreatedAt,
      .UpdatedAt = c.UpdatedAt,
      .Title = c.Title,
      .Stack = {},
  };
  // A list that was never loaded and one that is empty both leave Stack empty, so the answer has
  // the same shape in either case.
  if (c.StackItems) {
    out.Stack.reserve(c.StackItems->size());
    for (const auto& item : *c.StackItems)
      out.Stack.push_back(
          {.Id = item.ID, .Title = item.Title, .Icon = item.Icon, .CategoryId = item.CategoryID});
  }
  return out;
}

}  // namespace

Result<std::vector<CategoryResponse>> Service::GetAll() {
  auto categories = repo_.GetAll();
  if (!categories) return std::unexpected(categories.error());
  std::vector<CategoryResponse> out;
  out.reserve(categories->size());
  for (const auto& c : *categories) out.push_back(formatCategory(c));
  return out;
}

Result<CategoryResponse> Service::GetById(std::uint64_t id) {
  auto category = repo_.GetById(id);
  if (!category) return std::unexpected(category.error());
  return formatCategory(*category);
}

Result<models::Category> Service::Create(const CategoryRequest& req) {
  models::Category fresh;
  fresh.Title = req.Title;
  return repo_.Create(std::move(fresh));
}

Result<CategoryResponse> Service::Update(std::uint64_t id, const CategoryRequest& req) {
  auto stored = repo_.GetById(id);
  if (!stored) return std::unexpected(stored.error());
  // A new record rather than the stored one, so that only what a rename keeps is carried over.
  models::Category next;
  // The id makes the save hit the existing row, and UpdatedAt stays unset because the repository's
  // Update stamps it.
  next.ID = stored->ID;
  next.CreatedAt = stored->CreatedAt;
  next.Title = req.Title;
  next.StackItems = std::move(stored->StackItems);
  auto saved = repo_.Update(std::move(next));
  if (!saved) return std::unexpected(saved.error());
  return formatCategory(*saved);
}

Result<bool> Service::Delete(std::uint64_t id) {
  auto category = repo_.GetById(id);
  if (!category) return std::unexpected(category.error());
  // Checked here so the caller gets a conflict rather than the foreign key's refusal.
  if (category->StackItems && !category->StackItems->empty())
    return std::unexpected(ErrCategoryInUse);
  // The check and this delete are separate steps, so an item added in between is left to the
  // foreign key, whose error is passed on.
  return repo_.Delete(std::move(*category));
}

std::unique_ptr<Service> NewCategoryService(ServiceDeps deps) {
  return std::make_unique<Service>(deps);
}

}  // namespace quillon::category
