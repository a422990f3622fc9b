// The tables of db/schema.sql as the mapping layer sees them: each entity's table name, its
// columns in table order and the codec that reads and writes each one, and the join table's two
// sides. Private to the mapping layer; repositories include mapping.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <pqxx/result>
#include <pqxx/row>  // for pqxx::field: libpqxx 6.4's <pqxx/field> does not compile alone
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/models.hpp"
#include "internal/models/string_list.hpp"
#include "pkg/db/db.hpp"
#include "pkg/enums/enums.hpp"
#include "platform/error.hpp"
#include "platform/timestamp.hpp"

namespace quillon::models::mapping {

// --- Column codecs -------------------------------------------------------------------------------
// Read takes a field to the member (SQL NULL gives the empty value); Write gives the parameter.

struct TextCodec {
  static Result<void> Read(std::string& v, const pqxx::field& f);
  static Result<db::Param> Write(const std::string& v);
};

struct UintCodec {
  static Result<void> Read(std::uint64_t& v, const pqxx::field& f);
  static Result<db::Param> Write(std::uint64_t v);
};

struct BoolCodec {
  static Result<void> Read(bool& v, const pqxx::field& f);
  static Result<db::Param> Write(bool v);
};

struct TimeCodec {
  static Result<void> Read(Timestamp& v, const pqxx::field& f);
  static Result<db::Param> Write(const Timestamp& v);
};

struct RolesCodec {
  static Result<void> Read(enums::Roles& v, const pqxx::field& f);
  static Result<db::Param> Write(const enums::Roles& v);
};

struct ProjectTypesCodec {
  static Result<void> Read(enums::ProjectTypes& v, const pqxx::field& f);
  static Result<db::Param> Write(const enums::ProjectTypes& v);
};

struct StringListCodec {
  static Result<void> Read(StringList& v, const pqxx::field& f);
  static Result<db::Param> Write(const StringList& v);
};

// An id as RETURNING gives it or a join row holds it; NULL or any other text fails the read.
Result<std::uint64_t> parseUint(const pqxx::field& f);

// A bigint[] parameter for "= ANY($n)", so that id lists stay parameters.
std::string idArray(const std::vector<std::uint64_t>& ids);

// --- Tables --------------------------------------------------------------------------------------

template <class T>
struct Column {
  std::string_view Name;
  Result<void> (*Read)(T&, const pqxx::field&);
  Result<db::Param> (*Write)(const T&);
};

template <class>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
};

template <class Codec, auto M>
constexpr Column<typename MemberOf<decltype(M)>::Class> col(std::string_view name) {
  using C = typename MemberOf<decltype(M)>::Class;
  return {name, [](C& e, const pqxx::field& f) { return Codec::Read(e.*M, f); },
          [](const C& e) { return Codec::Write(e.*M); }};
}

// Columns in table order, id first.
template <class T>
struct Table;

// Calls X(T) for every entity that has a Table, for the explicit instantiations of each file.
#define QUILLON_MAPPING_ENTITIES(X) X(User) X(Category) X(StackItem) X(Project) X(Document)

template <>
struct Table<User> {
  static constexpr std::string_view kName = "users";
  static constexpr std::array kColumns{
      col<UintCodec, &User::ID>("id"),
      col<TimeCodec, &User::CreatedAt>("created_at"),
      col<TimeCodec, &User::UpdatedAt>("updated_at"),
      col<TextCodec, &User::Email>("email"),
      col<TextCodec, &User::Password>("password"),
      col<TextCodec, &User::Name>("name"),
      col<TextCodec, &User::AvatarPath>("avatar_path"),
      col<RolesCodec, &User::Roles>("roles"),
  };
};

template <>
struct Table<Category> {
  static constexpr std::string_view kName = "categories";
  static constexpr std::array kColumns{
      col<UintCodec, &Category::ID>("id"),
      col<TimeCodec, &Category::CreatedAt>("created_at"),
      col<TimeCodec, &Category::UpdatedAt>("updated_at"),
      col<TextCodec, &Category::Title>("title"),
  };
};

template <>
struct Table<StackItem> {
  static constexpr std::string_view kName = "stack_items";
  static constexpr std::array kColumns{
      col<UintCodec, &StackItem::ID>("id"),
      col<TimeCodec, &StackItem::CreatedAt>("created_at"),
      col<TimeCodec, &StackItem::UpdatedAt>("updated_at"),
      col<TextCodec, &StackItem::Title>("title"),
      col<TextCodec, &StackItem::Icon>("icon"),
      col<UintCodec, &StackItem::CategoryID>("category_id"),
  };
};

template <>
struct Table<Project> {
  static constexpr std::string_view kName = "projects";
  static constexpr std::array kColumns{
      col<UintCodec, &Project::ID>("id"),
      col<TimeCodec, &Project::CreatedAt>("created_at"),
      col<TimeCodec, &Project::UpdatedAt>("updated_at"),
      col<TimeCodec, &Project::Date>("date"),
      col<TextCodec, &Project::Slug>("slug"),
      col<TextCodec, &Project::Description>("description"),
      col<TextCodec, &Project::SourceCode>("source_code"),
      col<TextCodec, &Project::Repository>("repository"),
      col<TextCodec, &Project::Title>("title"),
      col<BoolCodec, &Project::IsNDA>("is_nda"),
      col<TextCodec, &Project::Role>("role"),
      col<TextCodec, &Project::URL>("url"),
      col<ProjectTypesCodec, &Project::Type>("type"),
      col<StringListCodec, &Project::Photos>("photos"),
  };
};

template <>
struct Table<Document> {
  static constexpr std::string_view kName = "documents";
  static constexpr std::array kColumns{
      col<UintCodec, &Document::ID>("id"),
      col<TimeCodec, &Document::CreatedAt>("created_at"),
      col<TimeCodec, &Document::UpdatedAt>("updated_at"),
      col<TextCodec, &Document::Title>("title"),
      col<TextCodec, &Document::Path>("path"),
      col<TextCodec, &Document::Type>("type"),
  };
};

// --- Join table ----------------------------------------------------------------------------------

// stack_item_projects seen from one owner: Project.Stack or StackItem.Projects.
struct JoinSide {
  std::string_view Owner, Other;  // columns of stack_item_projects
};
constexpr JoinSide kStackOfProject{"project_id", "stack_item_id"};
constexpr JoinSide kProjectsOfStackItem{"stack_item_id", "project_id"};

}  // namespace quillon::models::mapping
