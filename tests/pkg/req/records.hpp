// Request records shaped like the service's own, for the tests of this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/res/record.hpp"

namespace quillon::req::testing {

using Texts = std::optional<std::vector<std::string>>;
using Ids = std::optional<std::vector<std::uint64_t>>;

// Fields() pairs a JSON key with a member pointer and, where needed, a comma-separated list of
// rules. It is static, so the table can be had without an instance.
struct AuthRequest {
  std::string Email{};
  std::string Password{};
  static constexpr auto Fields() {
    return std::make_tuple(res::F("email", &AuthRequest::Email, "required,email"),
                           res::F("password", &AuthRequest::Password, "required,min=8,max=72"));
  }
};

// With a single string member, a body can be padded or its title filled to an exact size, as the
// tests of the body limit do.
struct CategoryRequest {
  std::string Title{};
  static constexpr auto Fields() {
    return std::make_tuple(res::F("title", &CategoryRequest::Title, "required"));
  }
};

struct StackItemRequest {
  std::string Title{};
  std::string Icon{};
  // A plain integer cannot tell an absent key from 0, so "required" refuses a category of 0 as
  // well.
  std::uint64_t Category = 0;
  static constexpr auto Fields() {
    return std::make_tuple(res::F("title", &StackItemRequest::Title, "required"),
                           res::F("icon", &StackItemRequest::Icon),
                           res::F("category", &StackItemRequest::Category, "required"));
  }
};

// The values allowed by oneof are separated by a space, because a comma would start the next rule.
struct DocumentRequest {
  std::string Title{};
  std::string Path{};
  std::string TypeOfDocument{};
  static constexpr auto Fields() {
    return std::make_tuple(res::F("title", &DocumentRequest::Title, "required"),
                           res::F("path", &DocumentRequest::Path, "required,filepath"),
                           res::F("typeOfDocument", &DocumentRequest::TypeOfDocument,
                                  "required,oneof=CERTIFICATE DOCUMENT"));
  }
};

// The required_if rules name the C++ member IsNDA, not the JSON key "isNDA", so renaming the
// member means changing those strings too.
struct ProjectRequest {
  std::string Title{};
  std::string Description{};
  std::string Date{};
  // The default of false makes the required_if rules apply when the key is absent. A body of null
  // is therefore told that sourceCode, url, photos and repository are missing.
  bool IsNDA = false;
  std::string SourceCode{};
  std::string URL{};
  std::string Role{};
  Texts Photos{};
  Ids Stack{};
  std::string Repository{};
  Texts Type{};
  static constexpr auto Fields() {
    using P = ProjectRequest;
    // In the datetime rule, 2006-01-02 is the layout year-month-day, not a bound on the date.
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

// Members are optional so that a key left out of an update can be told from one sent with an empty
// value. No rule list here contains "required".
struct ProjectUpdateDTO {
  std::optional<std::string> Title{};
  std::optional<std::string> Description{};
  std::optional<std::string> Date{};
  std::optional<bool> IsNDA{};
  std::optional<std::string> SourceCode{};
  std::optional<std::string> URL{};
  std::optional<std::string> Role{};
  // Texts and Ids are optionals already, so these lists need no further wrapping.
  Texts Photos{};
  Ids Stack{};
  std::optional<std::string> Repository{};
  // The extra layer is particular to this member: an absent key or a JSON null leaves the outer
  // optional empty, and a list fills both layers.
  std::optional<Texts> Type{};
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

}  // namespace quillon::req::testing
