/*
 * Runs the stack item operations on the repository and trims the loaded entities to answer records
 * through formatStackItem. Create and Update also turn the store's foreign-key error into the
 * category error, while other errors pass through unchanged. Update and Delete read the item
 * first, so a missing row ends them before any write.
 */
#include "internal/stackitem/service.hpp"

#include <optional>
#include <utility>

#include "internal/stackitem/errors.hpp"
#include "pkg/db/db.hpp"

namespace quillon::stackitem {
namespace {

StackItemResponse formatStackItem(const models::StackItem& item) {
  StackItemResponse out{
      .Id = item.ID,
      .CreatedAt = item.CreatedAt,
      .UpdatedAt = item.UpdatedAt,
      .Title = item.Title,
      .Icon = item.Icon,
      .CategoryId = item.CategoryID,
      .Category = std::nullopt,
      .Projects = {},
  };
  // ID 0 marks a category that was not loaded; the answer then leaves it empty.
  if (item.Category.ID != 0)
    out.Category = CategoryRef{.Id = item.Category.ID, .Title = item.Category.Title};
  if (item.Projects)
    for (const auto& p : *item.Projects)
      out.Projects.push_back({.Id = p.ID, .Slug = p.Slug, .Title = p.Title});
  return out;
}

// The foreign key on category_id is the only check that the category exists.
Error translateCategoryFK(const Error& err) {
  return Is(err, db::ErrForeignKey) ? ErrCategoryNotFound : err;
}

}  // namespace

Result<std::vector<StackItemResponse>> Service::GetAll() {
  auto items = repo_.GetAll();
  if (!items) return std::unexpected(items.error());
  std::vector<StackItemResponse> out;
  out.reserve(items->size());
  for (const auto& item : *items) out.push_back(formatStackItem(item));
  return out;
}

Result<StackItemResponse> Service::GetById(std::uint64_t id) {
  auto item = repo_.GetById(id);
  if (!item) return std::unexpected(item.error());
  return formatStackItem(*item);
}

Result<bool> Service::Create(const StackItemRequest& req) {
  auto created = repo_.Create(req);
  if (!created) return std::unexpected(translateCategoryFK(created.error()));
  return true;
}

// The stored row supplies what the request can't: the id, the creation time and the project links.
Result<StackItemResponse> Service::Update(std::uint64_t id, const StackItemRequest& req) {
  auto stored = repo_.GetById(id);
  if (!stored) return std::unexpected(stored.error());  // passed on unchanged: 404 stays 404
  // A fresh record rather than the stored one: a held Category would name category_id on save.
  models::StackItem next;
  next.ID = stored->ID;
  // Update writes every column, so without this copy the creation time would be overwritten with a
  // default.
  next.CreatedAt = stored->CreatedAt;
  next.Title = req.Title;
  next.Icon = req.Icon;
  next.CategoryID = req.Category;
  // Carried over for the answer; the save itself leaves the links untouched.
  next.Projects = std::move(stored->Projects);
  if (auto saved = repo_.Update(next); !saved)
    return std::unexpected(translateCategoryFK(saved.error()));
  // The repository has put the saved values into next, so the answer shows the new update time.
  return formatStackItem(next);
}

Result<StackItemResponse> Service::Delete(std::uint64_t id) {
  auto item = repo_.GetById(id);
  if (!item) return std::unexpected(item.error());
  // On success the repository empties the item's project list, while the category read before
  // stays in the answer.
  if (auto deleted = repo_.Delete(*item); !deleted) return std::unexpected(deleted.error());
  return formatStackItem(*item);
}

std::unique_ptr<Service> NewStackItemService(ServiceDeps deps) {
  return std::make_unique<Service>(deps);
}

}  // namespace quillon::stackitem
