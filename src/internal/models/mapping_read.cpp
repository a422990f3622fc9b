// Reads of the mapping layer: First, Find and the preloads of related entities.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/models/mapping.hpp"
#include "internal/models/mapping_table.hpp"

namespace quillon::models::mapping {
namespace {

// --- Statement text ------------------------------------------------------------------------------

std::string quoteName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled, as SQL wants inside a quoted name: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// No columns means all of them; otherwise id and title give "id", "title". Since every entry is
// quoted, it can only be a plain column name, matched with its case, and not an expression such as
// count(*).
std::string selectList(std::span<const std::string_view> columns) {
  if (columns.empty()) return "*";
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    out += quoteName(c);
  }
  return out;
}

// Distinct values in first-seen order; zero (no row has it) is left out.
template <class Range, class Key>
std::vector<std::uint64_t> distinctIds(const Range& range, Key key) {
  std::vector<std::uint64_t> out;
  std::unordered_set<std::uint64_t> seen;
  for (const auto& e : range) {
    std::uint64_t id = key(e);
    // insert reports true only the first time it sees an id, so keys 7, 0, 7, 3 give 7, 3.
    if (id != 0 && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// --- Related rows to their owners ----------------------------------------------------------------

// Owner positions by id; an id may occur more than once among the owners.
template <class Owner>
std::unordered_multimap<std::uint64_t, std::size_t> positionsById(std::span<Owner> owners) {
  std::unordered_multimap<std::uint64_t, std::size_t> at;
  at.reserve(owners.size());
  // Owners with ids 5, 8, 5 give 5 at positions 0 and 2, and 8 at position 1.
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
  // A row that visit gives no owner keeps the count 0 and is not reached by the second pass
  // either, so the decrement there cannot wrap.
  std::vector<std::size_t> uses(related.size(), 0);
  for (std::size_t r = 0; r < related.size(); ++r)
    visit(r, [&](std::size_t owner) {
      ++sizes[owner];
      ++uses[r];
    });
  // The lists are dereferenced here and below, so the caller must have emplaced one in each owner
  // beforehand.
  for (std::size_t i = 0; i < owners.size(); ++i) (owners[i].*list)->reserve(sizes[i]);
  for (std::size_t r = 0; r < related.size(); ++r)
    visit(r, [&](std::size_t owner) {
      auto& into = *(owners[owner].*list);
      // A row with three owners counts down 2, 1, 0: two copies, then the move. This holds only if
      // visit names the same owners in both passes; otherwise a row could be moved out while an
      // owner still waits for it.
      if (--uses[r] == 0) {
        into.push_back(std::move(related[r]));
      } else {
        into.push_back(related[r]);
      }
    });
}

// Loads one side of the many-to-many relation with two queries however many owners there are: the
// join rows of the owners, then the related rows they name. The link lists and the owner positions
// then drive distribute. A non-empty select has to include id, because the related rows are
// matched to their links by it.
template <class Owner, class Related>
Result<void> loadMany(Runner on, std::span<Owner> owners,
                      std::optional<std::vector<Related>> Owner::*list, JoinSide side,
                      std::span<const std::string_view> select) {
  // Done before any return, so an owner without related rows ends with an empty list rather than
  // an unset one. A failed query also leaves the lists empty, and earlier contents are dropped.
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
    // The list is empty only when this related id has just been added to the map, which keeps
    // related_ids free of duplicates. Links (1, 9) and (2, 9) give owners_of[9] = {1, 2} and
    // related_ids = {9}.
    if (of.empty()) related_ids.push_back(*other);
    of.push_back(*owner);
  }
  if (related_ids.empty()) return {};

  // There is no ORDER BY, so the order of the loaded lists is whatever the database returns.
  auto rows = on.Exec(fmt::format("SELECT {} FROM {} WHERE id = ANY($1)", selectList(select),
                                  Table<Related>::kName),
                      {idArray(related_ids)});
  if (!rows) return std::unexpected(rows.error());
  auto related = ReadRows<Related>(*rows);
  if (!related) return std::unexpected(related.error());

  // The links of each related row, looked up once; rows in the related order, owners in link order.
  std::vector<const std::vector<std::uint64_t>*> links_of(related->size(), nullptr);
  // The pointers stay valid because owners_of is not changed after this point. A row whose ID has
  // no links keeps null and is skipped below.
  for (std::size_t r = 0; r < related->size(); ++r)
    if (auto found = owners_of.find((*related)[r].ID); found != owners_of.end())
      links_of[r] = &found->second;
  const auto owner_at = positionsById(owners);
  distribute(owners, list, *related, [&](std::size_t r, auto&& fn) {
    if (links_of[r] == nullptr) return;
    for (std::uint64_t owner_id : *links_of[r]) {
      // A link names an owner id, which may stand at several positions; each of them gets the row.
      auto [first, last] = owner_at.equal_range(owner_id);
      for (auto it = first; it != last; ++it) fn(it->second);
    }
  });
  return {};
}

}  // namespace

// --- Reads ---------------------------------------------------------------------------------------

template <class T>
Result<T> First(Runner on, std::string_view where, const db::Params& args) {
  const auto table = Table<T>::kName;
  std::string sql = fmt::format("SELECT * FROM {}", table);
  // The condition goes in as text, so its $1, $2 and so on must match the order of args.
  if (!where.empty()) sql += fmt::format(" WHERE {}", where);
  // Makes the result definite when several rows match: the one with the lowest id. The table name
  // qualifies the column.
  sql += fmt::format(" ORDER BY {}.id LIMIT 1", table);
  auto row = on.QueryOne(sql, args);
  if (!row) return std::unexpected(row.error());
  return ReadRow<T>(*row);
}

template <class T>
Result<std::vector<T>> Find(Runner on, const Query& query) {
  // Only the selected columns are quoted; Where and Order enter the statement as written, with
  // values passed through Args.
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
  // As in loadMany, the lists are set first, so a category without items ends with an empty list.
  for (auto& o : owners) o.StackItems.emplace();
  auto ids = distinctIds(owners, [](const Category& c) { return c.ID; });
  if (ids.empty()) return {};
  // A non-empty select has to include category_id, since the items find their owners by
  // CategoryID.
  auto items = Find<StackItem>(
      on, {.Select = select, .Where = "category_id = ANY($1)", .Args = {idArray(ids)}});
  if (!items) return std::unexpected(items.error());
  const auto owner_at = positionsById(owners);
  distribute(owners, &Category::StackItems, *items, [&](std::size_t r, auto&& fn) {
    // The range is looked up before fn runs, because the last call of fn moves the item away.
    auto [first, last] = owner_at.equal_range((*items)[r].CategoryID);
    for (auto it = first; it != last; ++it) fn(it->second);
  });
  return {};
}

// Wraps the one owner in a span of length 1, so the list is set in the caller's object.
Result<void> LoadStackItems(Runner on, Category& owner, std::span<const std::string_view> select) {
  return LoadStackItems(on, std::span<Category>(&owner, 1), select);
}

Result<void> LoadCategory(Runner on, std::span<StackItem> owners) {
  // An item whose CategoryID is 0 or names no row is left with this empty category, not with one
  // loaded earlier.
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
  // The size of categories, one past the last valid index, marks an item without a category.
  std::vector<std::size_t> category_of(owners.size(), categories->size());
  for (std::size_t i = 0; i < owners.size(); ++i)
    if (auto found = at.find(owners[i].CategoryID); found != at.end()) {
      category_of[i] = found->second;
      ++uses[found->second];
    }
  for (std::size_t i = 0; i < owners.size(); ++i) {
    const std::size_t c = category_of[i];
    if (c == categories->size()) continue;
    // uses was counted over the same owners in the loop above, so it reaches 0 exactly at the last
    // one. For three items sharing a category, the first two copy it and the third takes it.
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

// The side constant sets the direction: join rows are filtered by project_id and their
// stack_item_id values are loaded.
Result<void> LoadStack(Runner on, std::span<Project> owners,
                       std::span<const std::string_view> select) {
  return loadMany(on, owners, &Project::Stack, kStackOfProject, select);
}

Result<void> LoadStack(Runner on, Project& owner, std::span<const std::string_view> select) {
  return LoadStack(on, std::span<Project>(&owner, 1), select);
}

// The same join table from the other end: filtered by stack_item_id, loading the rows named by
// project_id.
Result<void> LoadProjects(Runner on, std::span<StackItem> owners,
                          std::span<const std::string_view> select) {
  return loadMany(on, owners, &StackItem::Projects, kProjectsOfStackItem, select);
}

Result<void> LoadProjects(Runner on, StackItem& owner, std::span<const std::string_view> select) {
  return LoadProjects(on, std::span<StackItem>(&owner, 1), select);
}

// The template bodies are visible only in this file, so other files can link to First and Find
// just for the types instantiated here. An entity joins them by being added to
// QUILLON_MAPPING_ENTITIES.
#define QUILLON_INSTANTIATE(T)                                              \
  template Result<T> First<T>(Runner, std::string_view, const db::Params&); \
  template Result<std::vector<T>> Find<T>(Runner, const Query&);

QUILLON_MAPPING_ENTITIES(QUILLON_INSTANTIATE)
#undef QUILLON_INSTANTIATE

}  // namespace quillon::models::mapping
