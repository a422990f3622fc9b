// The persisted entities and their JSON form.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/models/string_list.hpp"
#include "pkg/enums/enums.hpp"
#include "pkg/res/record.hpp"
#include "platform/timestamp.hpp"

namespace quillon::models {

struct StackItem;
struct Project;

// Related lists are nullopt when not loaded and an empty list when loaded without rows. A vector
// of a type still incomplete here is fine; it is used only once the type is complete.
struct User {
  std::uint64_t ID = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Email;
  std::string Password;  // the bcrypt hash; never in JSON, so absent from the field table
  std::string Name;
  std::string AvatarPath;
  enums::Roles Roles;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("id", &User::ID), res::F("createdAt", &User::CreatedAt),
                           res::F("updatedAt", &User::UpdatedAt), res::F("email", &User::Email),
                           res::F("name", &User::Name), res::F("avatarPath", &User::AvatarPath),
                           res::F("roles", &User::Roles));
  }
};

struct Category {
  std::uint64_t ID = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Title;
  std::optional<std::vector<StackItem>> StackItems;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("id", &Category::ID), res::F("createdAt", &Category::CreatedAt),
                           res::F("updatedAt", &Category::UpdatedAt),
                           res::F("title", &Category::Title),
                           res::F("stack", &Category::StackItems));
  }
};

struct StackItem {
  std::uint64_t ID = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Title;
  std::string Icon;
  std::optional<std::vector<Project>> Projects;
  models::Category Category;  // empty (ID 0) when not loaded, and still written
  std::uint64_t CategoryID = 0;

  static constexpr auto Fields() {
    return std::make_tuple(
        res::F("id", &StackItem::ID), res::F("createdAt", &StackItem::CreatedAt),
        res::F("updatedAt", &StackItem::UpdatedAt), res::F("title", &StackItem::Title),
        res::F("icon", &StackItem::Icon), res::F("projects", &StackItem::Projects),
        res::F("category", &StackItem::Category), res::F("categoryId", &StackItem::CategoryID));
  }
};

struct Project {
  std::uint64_t ID = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  Timestamp Date;
  std::string Slug;
  std::string Description;
  std::string SourceCode;
  std::string Repository;
  std::string Title;
  bool IsNDA = false;
  std::string Role;  // the author's part in the work, not a user role
  std::string URL;
  enums::ProjectTypes Type;
  StringList Photos;
  std::optional<std::vector<StackItem>> Stack;

  static constexpr auto Fields() {
    return std::make_tuple(
        res::F("id", &Project::ID), res::F("createdAt", &Project::CreatedAt),
        res::F("updatedAt", &Project::UpdatedAt), res::F("date", &Project::Date),
        res::F("slug", &Project::Slug), res::F("description", &Project::Description),
        res::F("sourceCode", &Project::SourceCode), res::F("repository", &Project::Repository),
        res::F("title", &Project::Title), res::F("isNDA", &Project::IsNDA),
        res::F("role", &Project::Role), res::F("url", &Project::URL),
        res::F("type", &Project::Type), res::F("photos", &Project::Photos),
        res::F("stack", &Project::Stack));
  }
};

struct Document {
  std::uint64_t ID = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Title;
  std::string Path;
  enums::DocumentType Type;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("id", &Document::ID), res::F("createdAt", &Document::CreatedAt),
                           res::F("updatedAt", &Document::UpdatedAt),
                           res::F("title", &Document::Title), res::F("path", &Document::Path),
                           res::F("type", &Document::Type));
  }
};

// The columns a preloaded stack item is read with, in this order.
inline constexpr std::array<std::string_view, 4> StackItemSelect{"id", "title", "icon",
                                                                 "category_id"};

// The JSON form of each entity, built once here rather than in every handler; found by
// argument-dependent lookup from res::Json.
boost::json::value ToJson(const User& v);
boost::json::value ToJson(const Category& v);
boost::json::value ToJson(const StackItem& v);
boost::json::value ToJson(const Project& v);
boost::json::value ToJson(const Document& v);
// The same text straight into `out`, as res::Json writes answers.
void AppendJson(std::string& out, const User& v);
void AppendJson(std::string& out, const Category& v);
void AppendJson(std::string& out, const StackItem& v);
void AppendJson(std::string& out, const Project& v);
void AppendJson(std::string& out, const Document& v);

}  // namespace quillon::models
