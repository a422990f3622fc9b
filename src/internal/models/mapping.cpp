#include "internal/models/mapping.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <pqxx/field>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/models/string_list.hpp"
#include "pkg/enums/enums.hpp"
#include "platform/timestamp.hpp"

namespace quillon::models::mapping {

// --- Runner --------------------------------------------------------------------------------------

Result<pqxx::result> Runner::Exec(std::string_view sql, const db::Params& params) const {
  return tx_ != nullptr ? tx_->Exec(sql, params) : db_->Exec(sql, params);
}

Result<pqxx::row> Runner::QueryOne(std::string_view sql, const db::Params& params) const {
  return tx_ != nullptr ? tx_->QueryOne(sql, params) : db_->QueryOne(sql, params);
}

Result<void> Runner::Atomically(const std::function<Result<void>(db::Tx&)>& fn) const {
  return tx_ != nullptr ? fn(*tx_) : db_->Transaction(fn);
}

namespace {

// --- Column codecs -------------------------------------------------------------------------------
// Fields are read through c_str/size/is_null only, which never throw.

std::string_view fieldText(const pqxx::field& f) { return {f.c_str(), f.size()}; }

Error unreadable(const pqxx::field& f) {
  return Error(fmt::format("cannot read column {}: {:?}", f.name(), fieldText(f)));
}

Result<std::uint64_t> parseUint(const pqxx::field& f) {
  std::string_view text = fieldText(f);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return std::unexpected(unreadable(f));
  return out;
}

struct TextCodec {
  static Result<void> Read(std::string& v, const pqxx::field& f) {
    if (f.is_null()) {
      v.clear();
    } else {
      v.assign(f.c_str(), f.size());
    }
    return {};
  }
  static Result<db::Param> Write(const std::string& v) { return v; }
};

struct UintCodec {
  static Result<void> Read(std::uint64_t& v, const pqxx::field& f) {
    if (f.is_null()) {
      v = 0;
      return {};
    }
    auto n = parseUint(f);
    if (!n) return std::unexpected(n.error());
    v = *n;
    return {};
  }
  static Result<db::Param> Write(std::uint64_t v) { return std::to_string(v); }
};

struct BoolCodec {
  static Result<void> Read(bool& v, const pqxx::field& f) {
    std::string_view text = fieldText(f);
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
  static Result<db::Param> Write(bool v) { return std::string(v ? "true" : "false"); }
};

struct TimeCodec {
  static Result<void> Read(Timestamp& v, const pqxx::field& f) {
    if (f.is_null()) {
      v = Timestamp();
      return {};
    }
    auto t = Timestamp::ParseSql(fieldText(f));
    if (!t) return std::unexpected(t.error());
    v = *t;
    return {};
  }
  static Result<db::Param> Write(const Timestamp& v) { return v.SqlText(); }
};

struct RolesCodec {
  static Result<void> Read(enums::Roles& v, const pqxx::field& f) {
    return enums::ScanRoles(v, enums::FromField(f));
  }
  static Result<db::Param> Write(const enums::Roles& v) { return enums::Value(v); }
};

struct ProjectTypesCodec {
  static Result<void> Read(enums::ProjectTypes& v, const pqxx::field& f) {
    return enums::ScanProjectTypes(v, enums::FromField(f));
  }
  static Result<db::Param> Write(const enums::ProjectTypes& v) { return enums::Value(v); }
};

struct StringListCodec {
  static Result<void> Read(StringList& v, const pqxx::field& f) {
    return Scan(v, enums::FromField(f));
  }
  static Result<db::Param> Write(const StringList& v) {
    auto text = Value(v);
    if (!text) return std::unexpected(text.error());
    return std::move(*text);
  }
};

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

template <class T>
const Column<T>* columnNamed(std::string_view name) {
  for (const auto& c : Table<T>::kColumns)
    if (c.Name == name) return &c;
  return nullptr;
}

// The entity's column for each field of a result, or null for a field it does not have.
template <class T>
using ColumnMap = std::vector<const Column<T>*>;

template <class T>
Result<T> readMapped(const pqxx::row& row, const ColumnMap<T>& map) {
  T out;
  for (pqxx::row::size_type i = 0; i < map.size(); ++i) {
    if (map[i] == nullptr) continue;
    if (auto read = map[i]->Read(out, row[i]); !read) return std::unexpected(read.error());
  }
  return out;
}

// --- Statement text ------------------------------------------------------------------------------

std::string quoteName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string selectList(std::span<const std::string_view> columns) {
  if (columns.empty()) return "*";
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    out += quoteName(c);
  }
  return out;
}

// A bigint[] parameter for "= ANY($n)", so that id lists stay parameters.
std::string idArray(const std::vector<std::uint64_t>& ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "}";
}

// Distinct values in first-seen order; zero (no row has it) is left out.
template <class Range, class Key>
std::vector<std::uint64_t> distinctIds(const Range& range, Key key) {
  std::vector<std::uint64_t> out;
  std::unordered_set<std::uint64_t> seen;
  for (const auto& e : range) {
    std::uint64_t id = key(e);
    if (id != 0 && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// --- Insert and update of one row ----------------------------------------------------------------

void applyDefaults(User& v) {
  if (!v.Roles) v.Roles = std::vector<enums::Role>{enums::RoleUser};
}
void applyDefaults(Category&) {}
void applyDefaults(StackItem&) {}
void applyDefaults(Project& v) {
  // IsNDA's default, false, is what an unset bool already holds.
  if (!v.Type) v.Type = std::vector<enums::ProjectType>{enums::ProjectTypeFrontend};
  if (!v.Photos) v.Photos = std::vector<std::string>{};
}
void applyDefaults(Document& v) {
  // Title's default is the empty text, which an unset title already is.
  if (v.Type.empty()) v.Type = enums::DocumentTypeDocument;
}

// What an insert fills in: unset timestamps and the literal defaults, kept in the entity.
template <class T>
void prepareInsert(T& e, const Timestamp& now) {
  if (e.CreatedAt.IsZero()) e.CreatedAt = now;
  if (e.UpdatedAt.IsZero()) e.UpdatedAt = now;
  applyDefaults(e);
}

enum class OnConflict {
  kFail,
  kDoNothing,    // related rows: an existing row stays untouched
  kSetCategory,  // a category's stack items: only category_id moves
  kUpdateAll,    // a save whose row vanished: whatever row has the id takes every column
};

template <class T>
Result<void> insertRow(db::Tx& tx, T& e, OnConflict conflict) {
  std::string columns, values;
  db::Params params;
  for (const auto& c : Table<T>::kColumns) {
    if (c.Name == "id" && e.ID == 0) continue;
    auto value = c.Write(e);
    if (!value) return std::unexpected(value.error());
    params.push_back(std::move(*value));
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += c.Name;
    values += fmt::format("${}", params.size());
  }
  std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES ({})", Table<T>::kName, columns, values);
  switch (conflict) {
    case OnConflict::kFail:
      break;
    case OnConflict::kDoNothing:
      sql += " ON CONFLICT DO NOTHING";
      break;
    case OnConflict::kSetCategory:
      sql += " ON CONFLICT (id) DO UPDATE SET category_id = EXCLUDED.category_id";
      break;
    case OnConflict::kUpdateAll: {
      std::string sets;
      for (const auto& c : Table<T>::kColumns) {
        if (c.Name == "id") continue;
        if (!sets.empty()) sets += ", ";
        sets += fmt::format("{0} = EXCLUDED.{0}", c.Name);
      }
      sql += " ON CONFLICT (id) DO UPDATE SET " + sets;
      break;
    }
  }
  sql += " RETURNING \"id\"";

  auto rows = tx.Exec(sql, params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return {};  // left alone on conflict: the id was already known
  auto id = parseUint(rows->front()[0]);
  if (!id) return std::unexpected(id.error());
  e.ID = *id;
  return {};
}

// The number of rows the update touched.
template <class T>
Result<std::size_t> updateRow(db::Tx& tx, const T& e) {
  std::string sets;
  db::Params params;
  for (const auto& c : Table<T>::kColumns) {
    if (c.Name == "id") continue;
    auto value = c.Write(e);
    if (!value) return std::unexpected(value.error());
    params.push_back(std::move(*value));
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("{} = ${}", c.Name, params.size());
  }
  params.push_back(std::to_string(e.ID));
  auto rows = tx.Exec(
      fmt::format("UPDATE {} SET {} WHERE id = ${}", Table<T>::kName, sets, params.size()), params);
  if (!rows) return std::unexpected(rows.error());
  return static_cast<std::size_t>(rows->affected_rows());
}

// --- Related entities ----------------------------------------------------------------------------

bool isEmpty(const Category& c) {
  return c.ID == 0 && c.CreatedAt.IsZero() && c.UpdatedAt.IsZero() && c.Title.empty() &&
         !c.StackItems.has_value();
}

// A stack item's category held by value goes in before the item and names its category_id.
Result<void> writeHeldCategory(db::Tx& tx, StackItem& item, const Timestamp& now) {
  if (isEmpty(item.Category)) return {};
  prepareInsert(item.Category, now);
  if (auto done = insertRow(tx, item.Category, OnConflict::kDoNothing); !done) return done;
  item.CategoryID = item.Category.ID;
  return {};
}

// One side of a many-to-many list: an existing row stays as it is, one known only by its id is
// created with empty fields (a stack item then names category 0, which the foreign key refuses).
Result<void> writeRelated(db::Tx& tx, StackItem& item, const Timestamp& now) {
  if (auto done = writeHeldCategory(tx, item, now); !done) return done;
  prepareInsert(item, now);
  return insertRow(tx, item, OnConflict::kDoNothing);
}

Result<void> writeRelated(db::Tx& tx, Project& project, const Timestamp& now) {
  prepareInsert(project, now);
  return insertRow(tx, project, OnConflict::kDoNothing);
}

struct Link {
  std::uint64_t StackItemID, ProjectID;
};

Result<void> writeLinks(db::Tx& tx, const std::vector<Link>& links) {
  if (links.empty()) return {};
  std::string values;
  db::Params params;
  for (const auto& l : links) {
    if (!values.empty()) values += ", ";
    params.push_back(std::to_string(l.StackItemID));
    params.push_back(std::to_string(l.ProjectID));
    values += fmt::format("(${}, ${})", params.size() - 1, params.size());
  }
  auto done = tx.Exec(fmt::format("INSERT INTO stack_item_projects (stack_item_id, project_id) "
                                  "VALUES {} ON CONFLICT DO NOTHING",
                                  values),
                      params);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> writeStack(db::Tx& tx, std::uint64_t project_id, std::vector<StackItem>& items,
                        const Timestamp& now) {
  std::vector<Link> links;
  for (auto& item : items) {
    if (auto done = writeRelated(tx, item, now); !done) return done;
    links.push_back({item.ID, project_id});
  }
  return writeLinks(tx, links);
}

Result<void> writeProjects(db::Tx& tx, std::uint64_t stack_item_id, std::vector<Project>& projects,
                           const Timestamp& now) {
  std::vector<Link> links;
  for (auto& project : projects) {
    if (auto done = writeRelated(tx, project, now); !done) return done;
    links.push_back({stack_item_id, project.ID});
  }
  return writeLinks(tx, links);
}

Result<void> writeCategoryItems(db::Tx& tx, Category& category, const Timestamp& now) {
  for (auto& item : *category.StackItems) {
    item.CategoryID = category.ID;
    prepareInsert(item, now);
    if (auto done = insertRow(tx, item, OnConflict::kSetCategory); !done) return done;
  }
  return {};
}

template <class T>
Result<void> writeBefore(db::Tx& tx, T& e, const Omit& omit, const Timestamp& now) {
  if constexpr (std::is_same_v<T, StackItem>) {
    if (!omit.Category) return writeHeldCategory(tx, e, now);
  }
  return {};
}

template <class T>
Result<void> writeAfter(db::Tx& tx, T& e, const Omit& omit, const Timestamp& now) {
  if constexpr (std::is_same_v<T, Category>) {
    if (!omit.StackItems && e.StackItems && !e.StackItems->empty())
      return writeCategoryItems(tx, e, now);
  } else if constexpr (std::is_same_v<T, StackItem>) {
    if (!omit.Projects && e.Projects && !e.Projects->empty())
      return writeProjects(tx, e.ID, *e.Projects, now);
  } else if constexpr (std::is_same_v<T, Project>) {
    if (!omit.Stack && e.Stack && !e.Stack->empty()) return writeStack(tx, e.ID, *e.Stack, now);
  }
  return {};
}

template <class T>
Result<void> insertIn(db::Tx& tx, T& e) {
  const Timestamp now = Timestamp::Now();
  if (auto done = writeBefore(tx, e, {}, now); !done) return done;
  prepareInsert(e, now);
  if (auto done = insertRow(tx, e, OnConflict::kFail); !done) return done;
  return writeAfter(tx, e, {}, now);
}

template <class T>
Result<void> saveIn(db::Tx& tx, T& e, const Omit& omit) {
  const Timestamp now = Timestamp::Now();
  if (auto done = writeBefore(tx, e, omit, now); !done) return done;
  e.UpdatedAt = now;
  auto touched = updateRow(tx, e);
  if (!touched) return std::unexpected(touched.error());
  if (*touched == 0) {
    // The row went away: bring it back under its id before anything refers to it.
    prepareInsert(e, now);
    if (auto done = insertRow(tx, e, OnConflict::kUpdateAll); !done) return done;
  }
  return writeAfter(tx, e, omit, now);
}

// Runs `fn` as one transaction on `on`; when it fails, `entity` is put back as it was.
template <class T, class Fn>
Result<void> restoringOnFailure(Runner on, T& entity, Fn&& fn) {
  T before = entity;
  auto done = on.Atomically([&](db::Tx& tx) { return fn(tx); });
  if (!done) entity = std::move(before);
  return done;
}

// --- Many-to-many --------------------------------------------------------------------------------

struct JoinSide {
  std::string_view Owner, Other;  // columns of stack_item_projects
};
constexpr JoinSide kStackOfProject{"project_id", "stack_item_id"};
constexpr JoinSide kProjectsOfStackItem{"stack_item_id", "project_id"};

// Owner positions by id; an id may occur more than once among the owners.
template <class Owner>
std::unordered_multimap<std::uint64_t, std::size_t> positionsById(std::span<Owner> owners) {
  std::unordered_multimap<std::uint64_t, std::size_t> at;
  at.reserve(owners.size());
  for (std::size_t i = 0; i < owners.size(); ++i) at.emplace(owners[i].ID, i);
  return at;
}

// Hands each related row to its owners in two passes over the same visit order: the first
// counts, so that every list is sized once; the second copies a row into all but its last
// owner and moves it into that one, so a row with a single owner is never copied. `visit(r, fn)`
// calls fn(owner position) for each owner of related row r, in order.
template <class Owner, class Related, class Visit>
void distribute(std::span<Owner> owners, std::optional<std::vector<Related>> Owner::*list,
                std::vector<Related>& related, Visit visit) {
  std::vector<std::size_t> sizes(owners.size(), 0);
  std::vector<std::size_t> uses(related.size(), 0);
  for (std::size_t r = 0; r < related.size(); ++r)
    visit(r, [&](std::size_t owner) {
      ++sizes[owner];
      ++uses[r];
    });
  for (std::size_t i = 0; i < owners.size(); ++i) (owners[i].*list)->reserve(sizes[i]);
  for (std::size_t r = 0; r < related.size(); ++r)
    visit(r, [&](std::size_t owner) {
      auto& into = *(owners[owner].*list);
      if (--uses[r] == 0) {
        into.push_back(std::move(related[r]));
      } else {
        into.push_back(related[r]);
      }
    });
}

template <class Owner, class Related>
Result<void> loadMany(Runner on, std::span<Owner> owners,
                      std::optional<std::vector<Related>> Owner::*list, JoinSide side,
                      std::span<const std::string_view> select) {
  for (auto& o : owners) (o.*list).emplace();
  auto owner_ids = distinctIds(owners, [](const Owner& o) { return o.ID; });
  if (owner_ids.empty()) return {};

  auto links = on.Exec(fmt::format("SELECT {}, {} FROM stack_item_projects WHERE {} = ANY($1)",
                                   side.Owner, side.Other, side.Owner),
                       {idArray(owner_ids)});
  if (!links) return std::unexpected(links.error());
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> owners_of;  // in link order
  std::vector<std::uint64_t> related_ids;
  for (const auto& row : *links) {
    auto owner = parseUint(row[0]);
    if (!owner) return std::unexpected(owner.error());
    auto other = parseUint(row[1]);
    if (!other) return std::unexpected(other.error());
    auto& of = owners_of[*other];
    if (of.empty()) related_ids.push_back(*other);
    of.push_back(*owner);
  }
  if (related_ids.empty()) return {};

  auto rows = on.Exec(fmt::format("SELECT {} FROM {} WHERE id = ANY($1)", selectList(select),
                                  Table<Related>::kName),
                      {idArray(related_ids)});
  if (!rows) return std::unexpected(rows.error());
  auto related = ReadRows<Related>(*rows);
  if (!related) return std::unexpected(related.error());

  // The links of each related row, looked up once; rows in the related order, owners in link order.
  std::vector<const std::vector<std::uint64_t>*> links_of(related->size(), nullptr);
  for (std::size_t r = 0; r < related->size(); ++r)
    if (auto found = owners_of.find((*related)[r].ID); found != owners_of.end())
      links_of[r] = &found->second;
  const auto owner_at = positionsById(owners);
  distribute(owners, list, *related, [&](std::size_t r, auto&& fn) {
    if (links_of[r] == nullptr) return;
    for (std::uint64_t owner_id : *links_of[r]) {
      auto [first, last] = owner_at.equal_range(owner_id);
      for (auto it = first; it != last; ++it) fn(it->second);
    }
  });
  return {};
}

Result<void> clearLinks(Runner on, JoinSide side, std::uint64_t owner_id) {
  auto done = on.Exec(fmt::format("DELETE FROM stack_item_projects WHERE {} = $1", side.Owner),
                      {std::to_string(owner_id)});
  if (!done) return std::unexpected(done.error());
  return {};
}

// Touches the owner, writes `related` and their links, then drops the owner's other links.
template <class Owner, class Related, class Write>
Result<void> replaceLinks(Runner on, Owner& owner, std::optional<std::vector<Related>> Owner::*list,
                          std::vector<Related> related, JoinSide side, Write write) {
  return restoringOnFailure(on, owner, [&](db::Tx& tx) -> Result<void> {
    const Timestamp now = Timestamp::Now();
    auto touched =
        tx.Exec(fmt::format("UPDATE {} SET updated_at = $1 WHERE id = $2", Table<Owner>::kName),
                {now.SqlText(), std::to_string(owner.ID)});
    if (!touched) return std::unexpected(touched.error());
    owner.UpdatedAt = now;
    if (auto done = write(tx, owner.ID, related, now); !done) return done;

    std::vector<std::uint64_t> keep;
    for (const auto& r : related) keep.push_back(r.ID);
    auto dropped = tx.Exec(fmt::format("DELETE FROM stack_item_projects WHERE {} = $1 AND {} <> "
                                       "ALL($2)",
                                       side.Owner, side.Other),
                           {std::to_string(owner.ID), idArray(keep)});
    if (!dropped) return std::unexpected(dropped.error());
    if (related.empty()) {
      (owner.*list).reset();
    } else {
      owner.*list = std::move(related);
    }
    return {};
  });
}

}  // namespace

// --- Rows ----------------------------------------------------------------------------------------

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
  for (pqxx::row::size_type i = 0; i < rows.columns(); ++i)
    map.push_back(columnNamed<T>(rows.column_name(i)));
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto e = readMapped(row, map);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// --- Reads ---------------------------------------------------------------------------------------

template <class T>
Result<T> First(Runner on, std::string_view where, const db::Params& args) {
  const auto table = Table<T>::kName;
  std::string sql = fmt::format("SELECT * FROM {}", table);
  if (!where.empty()) sql += fmt::format(" WHERE {}", where);
  sql += fmt::format(" ORDER BY {}.id LIMIT 1", table);
  auto row = on.QueryOne(sql, args);
  if (!row) return std::unexpected(row.error());
  return ReadRow<T>(*row);
}

template <class T>
Result<std::vector<T>> Find(Runner on, const Query& query) {
  std::string sql = fmt::format("SELECT {} FROM {}", selectList(query.Select), Table<T>::kName);
  if (!query.Where.empty()) sql += fmt::format(" WHERE {}", query.Where);
  if (!query.Order.empty()) sql += fmt::format(" ORDER BY {}", query.Order);
  auto rows = on.Exec(sql, query.Args);
  if (!rows) return std::unexpected(rows.error());
  return ReadRows<T>(*rows);
}

// --- Preloads ------------------------------------------------------------------------------------

Result<void> LoadStackItems(Runner on, std::span<Category> owners,
                            std::span<const std::string_view> select) {
  for (auto& o : owners) o.StackItems.emplace();
  auto ids = distinctIds(owners, [](const Category& c) { return c.ID; });
  if (ids.empty()) return {};
  auto items = Find<StackItem>(
      on, {.Select = select, .Where = "category_id = ANY($1)", .Args = {idArray(ids)}});
  if (!items) return std::unexpected(items.error());
  const auto owner_at = positionsById(owners);
  distribute(owners, &Category::StackItems, *items, [&](std::size_t r, auto&& fn) {
    auto [first, last] = owner_at.equal_range((*items)[r].CategoryID);
    for (auto it = first; it != last; ++it) fn(it->second);
  });
  return {};
}

Result<void> LoadStackItems(Runner on, Category& owner, std::span<const std::string_view> select) {
  return LoadStackItems(on, std::span<Category>(&owner, 1), select);
}

Result<void> LoadCategory(Runner on, std::span<StackItem> owners) {
  for (auto& o : owners) o.Category = Category{};
  auto ids = distinctIds(owners, [](const StackItem& s) { return s.CategoryID; });
  if (ids.empty()) return {};
  auto categories = Find<Category>(on, {.Where = "id = ANY($1)", .Args = {idArray(ids)}});
  if (!categories) return std::unexpected(categories.error());
  // Owners share categories: each is copied to all but its last owner, which takes it by move.
  std::unordered_map<std::uint64_t, std::size_t> at;
  at.reserve(categories->size());
  for (std::size_t i = 0; i < categories->size(); ++i) at.emplace((*categories)[i].ID, i);
  std::vector<std::size_t> uses(categories->size(), 0);
  std::vector<std::size_t> category_of(owners.size(), categories->size());
  for (std::size_t i = 0; i < owners.size(); ++i)
    if (auto found = at.find(owners[i].CategoryID); found != at.end()) {
      category_of[i] = found->second;
      ++uses[found->second];
    }
  for (std::size_t i = 0; i < owners.size(); ++i) {
    const std::size_t c = category_of[i];
    if (c == categories->size()) continue;
    if (--uses[c] == 0) {
      owners[i].Category = std::move((*categories)[c]);
    } else {
      owners[i].Category = (*categories)[c];
    }
  }
  return {};
}

Result<void> LoadCategory(Runner on, StackItem& owner) {
  return LoadCategory(on, std::span<StackItem>(&owner, 1));
}

Result<void> LoadStack(Runner on, std::span<Project> owners,
                       std::span<const std::string_view> select) {
  return loadMany(on, owners, &Project::Stack, kStackOfProject, select);
}

Result<void> LoadStack(Runner on, Project& owner, std::span<const std::string_view> select) {
  return LoadStack(on, std::span<Project>(&owner, 1), select);
}

Result<void> LoadProjects(Runner on, std::span<StackItem> owners,
                          std::span<const std::string_view> select) {
  return loadMany(on, owners, &StackItem::Projects, kProjectsOfStackItem, select);
}

Result<void> LoadProjects(Runner on, StackItem& owner, std::span<const std::string_view> select) {
  return LoadProjects(on, std::span<StackItem>(&owner, 1), select);
}

// --- Writes --------------------------------------------------------------------------------------

template <class T>
Result<void> Insert(Runner on, T& entity) {
  return restoringOnFailure(on, entity, [&](db::Tx& tx) { return insertIn(tx, entity); });
}

template <class T>
Result<void> Save(Runner on, T& entity, Omit omit) {
  if (entity.ID == 0) return Insert(on, entity);
  return restoringOnFailure(on, entity, [&](db::Tx& tx) { return saveIn(tx, entity, omit); });
}

template <class T>
Result<void> Delete(Runner on, const T& entity) {
  if (entity.ID == 0) return std::unexpected(ErrMissingWhereClause);
  const auto table = Table<T>::kName;
  auto done =
      on.Exec(fmt::format("DELETE FROM {0} WHERE {0}.id = $1", table), {std::to_string(entity.ID)});
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> ClearStack(Runner on, Project& owner) {
  if (auto done = clearLinks(on, kStackOfProject, owner.ID); !done) return done;
  owner.Stack.reset();
  return {};
}

Result<void> ClearProjects(Runner on, StackItem& owner) {
  if (auto done = clearLinks(on, kProjectsOfStackItem, owner.ID); !done) return done;
  owner.Projects.reset();
  return {};
}

Result<void> ReplaceStack(Runner on, Project& owner, std::vector<StackItem> related) {
  return replaceLinks(on, owner, &Project::Stack, std::move(related), kStackOfProject, writeStack);
}

Result<void> ReplaceProjects(Runner on, StackItem& owner, std::vector<Project> related) {
  return replaceLinks(on, owner, &StackItem::Projects, std::move(related), kProjectsOfStackItem,
                      writeProjects);
}

#define QUILLON_MAPPING_ENTITY(T)                                           \
  template Result<T> ReadRow<T>(const pqxx::row&);                          \
  template Result<std::vector<T>> ReadRows<T>(const pqxx::result&);         \
  template Result<T> First<T>(Runner, std::string_view, const db::Params&); \
  template Result<std::vector<T>> Find<T>(Runner, const Query&);            \
  template Result<void> Insert<T>(Runner, T&);                              \
  template Result<void> Save<T>(Runner, T&, Omit);                          \
  template Result<void> Delete<T>(Runner, const T&);

QUILLON_MAPPING_ENTITY(User)
QUILLON_MAPPING_ENTITY(Category)
QUILLON_MAPPING_ENTITY(StackItem)
QUILLON_MAPPING_ENTITY(Project)
QUILLON_MAPPING_ENTITY(Document)

#undef QUILLON_MAPPING_ENTITY

}  // namespace quillon::models::mapping
