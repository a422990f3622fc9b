// The closed vocabularies of the data model and the codecs of their PostgreSQL array columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace quillon::enums {

// Plain text underneath: the database's enum types and request rules decide what is allowed.
using Role = std::string;
using ProjectType = std::string;
using DocumentType = std::string;

inline const Role RoleUser = "USER";
inline const Role RoleAdmin = "ADMIN";
inline const ProjectType ProjectTypeFrontend = "FRONTEND";
inline const ProjectType ProjectTypeBackend = "BACKEND";
inline const DocumentType DocumentTypeCertificate = "CERTIFICATE";
inline const DocumentType DocumentTypeDocument = "DOCUMENT";

// nullopt is a null list, distinct from an empty one (JSON null versus []).
using Roles = std::optional<std::vector<Role>>;
using ProjectTypes = std::optional<std::vector<ProjectType>>;

// A column value as the database client hands it over. The names used in "unsupported type"
// messages are "null", "text", "bytes", "int64", "double" and "bool", in this order.
using ColumnValue = std::variant<std::monostate,          // SQL NULL
                                 std::string,             // text
                                 std::vector<std::byte>,  // bytes
                                 std::int64_t, double, bool>;

// The name of the value's kind as it appears in conversion errors.
std::string TypeName(const ColumnValue& v);

// The column value of a result field (pqxx::field or alike): NULL or its text. A template so that
// this package needs no database client.
template <class F>
ColumnValue FromField(const F& field) {
  if (field.is_null()) return std::monostate{};
  return std::string(field.c_str(), field.size());
}

// The PostgreSQL array literal: "{A,B}", and "{}" for both a null and an empty list. Roles and
// ProjectTypes are one C++ type, so one writer serves both.
std::string Value(const Roles& list);
// Whether `element` reads back as itself from Value's literal. The literal is written unquoted,
// so an element that is empty, spells NULL, or holds a comma, brace, quote, backslash or white
// space would be split, unquoted, trimmed or nulled by PostgreSQL; no label of the enums needs it.
bool ValueKeeps(std::string_view element);

// Fill `into` from an array column; on error `into` is left as it was. Separate names because
// the two aliases cannot be told apart by overloading, and the message names the list type.
Result<void> ScanRoles(Roles& into, const ColumnValue& v);
Result<void> ScanProjectTypes(ProjectTypes& into, const ColumnValue& v);

}  // namespace quillon::enums
