/*
 * Converts between database fields and entity members, and builds whole entities from query
 * results. ReadRow and ReadRows first match the result's column names to the entity's columns,
 * then readMapped runs the codec of each matched column on the field at the same position.
 * Failures travel back as Result errors, and the first one ends the read. The Write halves of the
 * codecs turn members into statement parameters.
 */
#include "internal/models/mapping_table.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "internal/models/mapping.hpp"

namespace quillon::models::mapping {

// --- Column codecs -------------------------------------------------------------------------------
// Fields are read through c_str/size/is_null only, which never throw.

namespace {

// The view points into the result's own memory and must not outlive it.
std::string_view fieldText(const pqxx::field& f) { return {f.c_str(), f.size()}; }

Error unreadable(const pqxx::field& f) {
  // The debug format quotes and escapes the text, so blanks and control characters show up in the
  // message.
  return Error(fmt::format("cannot read column {}: {:?}", f.name(), fieldText(f)));
}

}  // namespace

Result<std::uint64_t> parseUint(const pqxx::field& f) {
  std::string_view text = fieldText(f);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character that is not a digit, so the end must be checked too:
  // "12x" parses as 12 but is refused. A sign, a leading space or a number beyond 64 bits is
  // refused as well.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return std::unexpected(unreadable(f));
  return out;
}

// Ids 3 and 7 give {3,7}; no ids give {}, which "= ANY" matches with nothing and "<> ALL" with
// every row.
std::string idArray(const std::vector<std::uint64_t>& ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "}";
}

Result<void> TextCodec::Read(std::string& v, const pqxx::field& f) {
  // NULL and the empty text read alike, and Write gives the empty text for both, so a NULL does
  // not survive a read and a write.
  if (f.is_null()) {
    v.clear();
  } else {
    v.assign(f.c_str(), f.size());
  }
  return {};
}
Result<db::Param> TextCodec::Write(const std::string& v) { return v; }

Result<void> UintCodec::Read(std::uint64_t& v, const pqxx::field& f) {
  // Tested before parseUint, which would refuse a NULL; 0 is the value the mapping layer takes as
  // no id.
  if (f.is_null()) {
    v = 0;
    return {};
  }
  auto n = parseUint(f);
  if (!n) return std::unexpected(n.error());
  v = *n;
  return {};
}
Result<db::Param> UintCodec::Write(std::uint64_t v) { return std::to_string(v); }

Result<void> BoolCodec::Read(bool& v, const pqxx::field& f) {
  std::string_view text = fieldText(f);
  // PostgreSQL sends booleans as t or f. NULL has to be tested first, as its empty text would end
  // in the error branch.
  if (f.is_null()) {
    v = false;
  } else if (text == "t") {
    v = true;
  } else if (text == "f") {
    v = false;
  } else {
    return std::unexpected(unreadable(f));
  }
  return {};
}
Result<db::Param> BoolCodec::Write(bool v) { return std::string(v ? "true" : "false"); }

Result<void> TimeCodec::Read(Timestamp& v, const pqxx::field& f) {
  if (f.is_null()) {
    v = Timestamp();
    return {};
  }
  auto t = Timestamp::ParseSql(fieldText(f));
  if (!t) return std::unexpected(t.error());
  v = *t;
  return {};
}
Result<db::Param> TimeCodec::Write(const Timestamp& v) { return v.SqlText(); }

Result<void> RolesCodec::Read(enums::Roles& v, const pqxx::field& f) {
  // NULL gets no branch here: FromField passes the field on and ScanRoles decides.
  return enums::ScanRoles(v, enums::FromField(f));
}
Result<db::Param> RolesCodec::Write(const enums::Roles& v) { return enums::Value(v); }

Result<void> ProjectTypesCodec::Read(enums::ProjectTypes& v, const pqxx::field& f) {
  return enums::ScanProjectTypes(v, enums::FromField(f));
}
Result<db::Param> ProjectTypesCodec::Write(const enums::ProjectTypes& v) { return enums::Value(v); }

Result<void> StringListCodec::Read(StringList& v, const pqxx::field& f) {
  return Scan(v, enums::FromField(f));
}
Result<db::Param> StringListCodec::Write(const StringList& v) {
  auto text = Value(v);
  if (!text) return std::unexpected(text.error());
  // text is local, so its content is moved into the parameter instead of copied.
  return std::move(*text);
}

// --- Rows ----------------------------------------------------------------------------------------

namespace {

// The pointer refers to a static table and stays valid for the whole run. Names must match
// exactly, including case.
template <class T>
const Column<T>* columnNamed(std::string_view name) {
  for (const auto& c : Table<T>::kColumns)
    if (c.Name == name) return &c;
  return nullptr;
}

// The entity's column for each field of a result, or null for a field it does not have.
template <class T>
using ColumnMap = std::vector<const Column<T>*>;

// The map must come from the same result as the row, since both are indexed by position. Members
// without a field in the result keep the value a new T gives them, which is how a partial select
// reads.
template <class T>
Result<T> readMapped(const pqxx::row& row, const ColumnMap<T>& map) {
  T out;
  for (pqxx::row::size_type i = 0; i < map.size(); ++i) {
    if (map[i] == nullptr) continue;
    if (auto read = map[i]->Read(out, row[i]); !read) return std::unexpected(read.error());
  }
  return out;
}

}  // namespace

template <class T>
Result<T> ReadRow(const pqxx::row& row) {
  ColumnMap<T> map;
  for (pqxx::row::size_type i = 0; i < row.size(); ++i)
    map.push_back(columnNamed<T>(row[i].name()));
  return readMapped(row, map);
}

template <class T>
Result<std::vector<T>> ReadRows(const pqxx::result& rows) {
  ColumnMap<T> map;
  // The names are looked up once for all rows, and come from the result itself, so this works with
  // no rows too.
  for (pqxx::row::size_type i = 0; i < rows.columns(); ++i)
    map.push_back(columnNamed<T>(rows.column_name(i)));
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto e = readMapped(row, map);
    // One unreadable row fails the whole read; the rows already converted are dropped.
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Makes ReadRow and ReadRows linkable from the other mapping files, which do not see their bodies.
#define QUILLON_INSTANTIATE(T)                     \
  template Result<T> ReadRow<T>(const pqxx::row&); \
  template Result<std::vector<T>> ReadRows<T>(const pqxx::result&);

QUILLON_MAPPING_ENTITIES(QUILLON_INSTANTIATE)
#undef QUILLON_INSTANTIATE

}  // namespace quillon::models::mapping
