// The request and answer records of the category routes.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/res/record.hpp"
#include "platform/timestamp.hpp"

namespace quillon::category {

// The body of both create and rename.
struct CategoryRequest {
  std::string Title;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("title", &CategoryRequest::Title, "required"));
  }
};

// A stack item as listed inside its category.
struct StackItemResponse {
  std::uint64_t Id = 0;
  std::string Title;
  std::string Icon;
  std::uint64_t CategoryId = 0;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("id", &StackItemResponse::Id),
                           res::F("title", &StackItemResponse::Title),
                           res::F("icon", &StackItemResponse::Icon),
                           res::F("categoryId", &StackItemResponse::CategoryId));
  }
};

struct CategoryResponse {
  std::uint64_t Id = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Title;
  std::vector<StackItemResponse> Stack;  // a plain vector: "[]" when empty, never null

  static constexpr auto Fields() {
    return std::make_tuple(
        res::F("id", &CategoryResponse::Id), res::F("createdAt", &CategoryResponse::CreatedAt),
        res::F("updatedAt", &CategoryResponse::UpdatedAt),
        res::F("title", &CategoryResponse::Title), res::F("stack", &CategoryResponse::Stack));
  }
};

}  // namespace quillon::category
