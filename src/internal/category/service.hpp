// The category rules: answers that always list their stack items, and no delete while in use.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/category/records.hpp"
#include "internal/category/repository.hpp"
#include "internal/models/models.hpp"
#include "platform/error.hpp"

namespace quillon::category {

struct ServiceDeps {
  ICategoryRepository* Repository = nullptr;
};

// Errors of the repository are passed on unchanged, so a missing row stays the store's
// not-found error.
class Service {
 public:
  explicit Service(ServiceDeps deps) : repo_(*deps.Repository) {}

  Result<std::vector<CategoryResponse>> GetAll();
  Result<CategoryResponse> GetById(std::uint64_t id);
  // The entity as inserted; titles need not be unique.
  Result<models::Category> Create(const CategoryRequest& req);
  // A rename: the stored creation time and stack items stay, updated_at moves to now.
  Result<CategoryResponse> Update(std::uint64_t id, const CategoryRequest& req);
  // ErrCategoryInUse, deleting nothing, while the category has stack items.
  Result<bool> Delete(std::uint64_t id);

 private:
  ICategoryRepository& repo_;
};

std::unique_ptr<Service> NewCategoryService(ServiceDeps deps);

}  // namespace quillon::category
