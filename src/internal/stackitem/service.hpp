// The stack item rules: answers trimmed to references, unknown categories named as such.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/stackitem/records.hpp"
#include "internal/stackitem/repository.hpp"
#include "platform/error.hpp"

namespace quillon::stackitem {

struct ServiceDeps {
  IStackItemRepository* Repository = nullptr;
};

class Service {
 public:
  explicit Service(ServiceDeps deps) : repo_(*deps.Repository) {}

  Result<std::vector<StackItemResponse>> GetAll();
  Result<StackItemResponse> GetById(std::uint64_t id);
  // ErrCategoryNotFound when the category has no row.
  Result<bool> Create(const StackItemRequest& req);
  // Replaces title, icon and category, keeping the project links; the answer has no category
  // object since none is loaded. ErrCategoryNotFound as for Create.
  Result<StackItemResponse> Update(std::uint64_t id, const StackItemRequest& req);
  // The deleted item as it was read, with no projects left.
  Result<StackItemResponse> Delete(std::uint64_t id);

 private:
  IStackItemRepository& repo_;
};

std::unique_ptr<Service> NewStackItemService(ServiceDeps deps);

}  // namespace quillon::stackitem
