// The request and answer records of the stack item routes.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/res/record.hpp"
#include "platform/timestamp.hpp"

namespace quillon::stackitem {

// The body of both create and update.
struct StackItemRequest {
  std::string Title;
  std::string Icon;
  std::uint64_t Category = 0;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("title", &StackItemRequest::Title, "required"),
                           res::F("icon", &StackItemRequest::Icon),
                           res::F("category", &StackItemRequest::Category, "required"));
  }
};

// Answers carry references instead of related entities: a full project would carry its stack
// items again.
struct CategoryRef {
  std::uint64_t Id = 0;
  std::string Title;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("id", &CategoryRef::Id), res::F("title", &CategoryRef::Title));
  }
};

struct ProjectRef {
  std::uint64_t Id = 0;
  std::string Slug;
  std::string Title;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("id", &ProjectRef::Id), res::F("slug", &ProjectRef::Slug),
                           res::F("title", &ProjectRef::Title));
  }
};

struct StackItemResponse {
  std::uint64_t Id = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Title;
  std::string Icon;
  std::uint64_t CategoryId = 0;
  std::optional<CategoryRef> Category;  // no "category" key at all when empty
  std::vector<ProjectRef> Projects;     // always a list, never null

  static constexpr auto Fields() {
    return std::make_tuple(
        res::F("id", &StackItemResponse::Id), res::F("createdAt", &StackItemResponse::CreatedAt),
        res::F("updatedAt", &StackItemResponse::UpdatedAt),
        res::F("title", &StackItemResponse::Title), res::F("icon", &StackItemResponse::Icon),
        res::F("categoryId", &StackItemResponse::CategoryId),
        res::F("category", &StackItemResponse::Category),
        res::F("projects", &StackItemResponse::Projects));
  }
};

// The record's fields in order, leaving out an empty category instead of writing null.
boost::json::value ToJson(const StackItemResponse& v);
void AppendJson(std::string& out, const StackItemResponse& v);

}  // namespace quillon::stackitem
