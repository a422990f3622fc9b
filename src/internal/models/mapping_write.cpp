// Writes of the mapping layer: inserts, saves, deletes and the join-table changes.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/models/mapping.hpp"
#include "internal/models/mapping_table.hpp"

namespace quillon::models::mapping {
namespace {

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

// What a write puts in before the entity's own row: only a stack item holds a related entity by
// value.
Result<void> writeBefore(db::Tx&, User&, const Omit&, const Timestamp&) { return {}; }
Result<void> writeBefore(db::Tx&, Category&, const Omit&, const Timestamp&) { return {}; }
Result<void> writeBefore(db::Tx& tx, StackItem& e, const Omit& omit, const Timestamp& now) {
  if (omit.Category) return {};
  return writeHeldCategory(tx, e, now);
}
Result<void> writeBefore(db::Tx&, Project&, const Omit&, const Timestamp&) { return {}; }
Result<void> writeBefore(db::Tx&, Document&, const Omit&, const Timestamp&) { return {}; }

// What a write puts in after the entity's own row, which the related rows refer to: its
// non-empty lists of related entities.
Result<void> writeAfter(db::Tx&, User&, const Omit&, const Timestamp&) { return {}; }
Result<void> writeAfter(db::Tx& tx, Category& e, const Omit& omit, const Timestamp& now) {
  if (omit.StackItems || !e.StackItems || e.StackItems->empty()) return {};
  return writeCategoryItems(tx, e, now);
}
Result<void> writeAfter(db::Tx& tx, StackItem& e, const Omit& omit, const Timestamp& now) {
  if (omit.Projects || !e.Projects || e.Projects->empty()) return {};
  return writeProjects(tx, e.ID, *e.Projects, now);
}
Result<void> writeAfter(db::Tx& tx, Project& e, const Omit& omit, const Timestamp& now) {
  if (omit.Stack || !e.Stack || e.Stack->empty()) return {};
  return writeStack(tx, e.ID, *e.Stack, now);
}
Result<void> writeAfter(db::Tx&, Document&, const Omit&, const Timestamp&) { return {}; }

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

#define QUILLON_INSTANTIATE(T)                     \
  template Result<void> Insert<T>(Runner, T&);     \
  template Result<void> Save<T>(Runner, T&, Omit); \
  template Result<void> Delete<T>(Runner, const T&);

QUILLON_MAPPING_ENTITIES(QUILLON_INSTANTIATE)
#undef QUILLON_INSTANTIATE

}  // namespace quillon::models::mapping
