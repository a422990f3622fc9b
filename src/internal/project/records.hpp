// The request and answer records of the project routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/enums/enums.hpp"
#include "pkg/res/record.hpp"
#include "platform/timestamp.hpp"

namespace quillon::project {

// Lists that must tell an absent or null key from [] (the `required` rule accepts [] only).
using Texts = std::optional<std::vector<std::string>>;
using Ids = std::optional<std::vector<std::uint64_t>>;

// The body of a create. A public project needs its links and photos; an NDA one may omit them.
struct ProjectRequest {
  std::string Title{};
  std::string Description{};
  std::string Date{};  // YYYY-MM-DD
  bool IsNDA = false;
  std::string SourceCode{};
  std::string URL{};
  std::string Role{};
  Texts Photos{};
  Ids Stack{};
  std::string Repository{};
  enums::ProjectTypes Type{};  // not checked against the kinds: the database enum refuses others

  static constexpr auto Fields() {
    using P = ProjectRequest;
    return std::make_tuple(
        res::F("title", &P::Title, "required"), res::F("description", &P::Description),
        res::F("date", &P::Date, "required,datetime=2006-01-02"), res::F("isNDA", &P::IsNDA),
        res::F("sourceCode", &P::SourceCode, "required_if=IsNDA false,omitempty,filepath"),
        res::F("url", &P::URL, "required_if=IsNDA false,omitempty,url"),
        res::F("role", &P::Role, "required"),
        res::F("photos", &P::Photos, "required_if=IsNDA false,omitempty,dive,filepath"),
        res::F("stack", &P::Stack, "required"),
        res::F("repository", &P::Repository, "required_if=IsNDA false,omitempty,url"),
        res::F("type", &P::Type, "required"));
  }
};

// The body of a partial update: nullopt (key absent or null) keeps the stored value, anything
// present replaces it, even "" or [].
struct ProjectUpdateDTO {
  std::optional<std::string> Title{};
  std::optional<std::string> Description{};
  std::optional<std::string> Date{};
  std::optional<bool> IsNDA{};
  std::optional<std::string> SourceCode{};
  std::optional<std::string> URL{};
  std::optional<std::string> Role{};
  Texts Photos{};
  Ids Stack{};  // [] removes every link
  std::optional<std::string> Repository{};
  enums::ProjectTypes Type{};

  static constexpr auto Fields() {
    using P = ProjectUpdateDTO;
    return std::make_tuple(
        res::F("title", &P::Title, "omitempty,min=1"), res::F("description", &P::Description),
        res::F("date", &P::Date, "omitempty,datetime=2006-01-02"), res::F("isNDA", &P::IsNDA),
        res::F("sourceCode", &P::SourceCode, "omitempty,filepath"),
        res::F("url", &P::URL, "omitempty,url"), res::F("role", &P::Role, "omitempty,min=1"),
        res::F("photos", &P::Photos, "omitempty,dive,filepath"), res::F("stack", &P::Stack),
        res::F("repository", &P::Repository, "omitempty,url"),
        res::F("type", &P::Type, "omitempty,min=1,dive,oneof=FRONTEND BACKEND"));
  }
};

struct StackItemResponse {
  std::uint64_t ID = 0;
  std::string Title;
  std::string Icon;
  std::uint64_t CategoryID = 0;

  static constexpr auto Fields() {
    using S = StackItemResponse;
    return std::make_tuple(res::F("id", &S::ID), res::F("title", &S::Title),
                           res::F("icon", &S::Icon), res::F("categoryId", &S::CategoryID));
  }
};

// What the reads answer; the project's date is not part of it.
struct ProjectResponse {
  std::uint64_t ID = 0;
  std::string Slug;
  std::string Description;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Title;
  bool IsNDA = false;
  std::string SourceCode;
  std::string Repository;
  std::string URL;
  enums::ProjectTypes Type;
  std::string Role;
  Texts Photos;
  std::vector<StackItemResponse> Stack;  // always a list, never null

  static constexpr auto Fields() {
    using P = ProjectResponse;
    return std::make_tuple(
        res::F("id", &P::ID), res::F("slug", &P::Slug), res::F("description", &P::Description),
        res::F("createdAt", &P::CreatedAt), res::F("updatedAt", &P::UpdatedAt),
        res::F("title", &P::Title), res::F("isNDA", &P::IsNDA),
        res::F("sourceCode", &P::SourceCode), res::F("repository", &P::Repository),
        res::F("url", &P::URL), res::F("type", &P::Type), res::F("role", &P::Role),
        res::F("photos", &P::Photos), res::F("stack", &P::Stack));
  }
};

struct ProjectsResponse {
  std::vector<ProjectResponse> Items;
  std::int64_t Length = 0;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("items", &ProjectsResponse::Items),
                           res::F("length", &ProjectsResponse::Length));
  }
};

}  // namespace quillon::project
