// The mapping layer: the statements repositories run for the entities (reads, preloads, inserts,
// saves, deletes and join-table changes), each value sent as a statement parameter.
#pragma once

#include <functional>
#include <pqxx/result>
#include <pqxx/row>
#include <span>
#include <string_view>
#include <vector>

#include "internal/models/models.hpp"
#include "pkg/db/db.hpp"
#include "platform/error.hpp"

namespace quillon::models::mapping {

// Deleting an entity that holds no id would need a condition the caller never gave.
inline const Error ErrMissingWhereClause{"WHERE conditions required"};

// Where statements go: the shared handle, on which every write opens a transaction of its own, or
// a transaction the caller already runs, which the write joins. Converts from either, so calls
// read `mapping::Insert(database, item)` and `mapping::Insert(tx, item)`.
class Runner {
 public:
  Runner(db::Db& database) : db_(&database) {}
  Runner(db::Tx& tx) : tx_(&tx) {}

  Result<pqxx::result> Exec(std::string_view sql, const db::Params& params = {}) const;
  Result<pqxx::row> QueryOne(std::string_view sql, const db::Params& params = {}) const;
  // `fn` in one transaction: a new one on a Db, the caller's own on a Tx.
  Result<void> Atomically(const std::function<Result<void>(db::Tx&)>& fn) const;

 private:
  db::Db* db_ = nullptr;
  db::Tx* tx_ = nullptr;
};

// --- Rows ----------------------------------------------------------------------------------------

// One entity from a result row, matched by column name; columns the row lacks keep their empty
// values and columns the entity lacks are ignored. SQL NULL reads as the empty value, timestamps
// come back in the local zone, and a list column its codec cannot read fails the whole read.
// T is one of User, Category, StackItem, Project, Document.
template <class T>
Result<T> ReadRow(const pqxx::row& row);
template <class T>
Result<std::vector<T>> ReadRows(const pqxx::result& rows);

// --- Reads ---------------------------------------------------------------------------------------

// SELECT * FROM t WHERE (where) ORDER BY t.id LIMIT 1; db::ErrRecordNotFound when no row matches.
// `where` is the caller's fixed text with $1.. placeholders for `args`; an empty one matches all.
template <class T>
Result<T> First(Runner on, std::string_view where, const db::Params& args = {});

struct Query {
  std::span<const std::string_view> Select = {};  // column names; empty reads every column
  std::string_view Where = {};  // fixed text with $1.. placeholders; empty: all rows
  db::Params Args = {};
  std::string_view Order = {};  // ORDER BY text such as "updated_at desc"; empty: database order
};

// SELECT (columns) FROM t [WHERE ...] [ORDER BY ...]: an empty list, never an error, for no rows.
template <class T>
Result<std::vector<T>> Find(Runner on, const Query& query = {});

// --- Preloads ------------------------------------------------------------------------------------
// Each first sets every owner's list to an empty one, then reads the related rows of all owners
// at once (no ORDER BY: rows come in the database's order). `select` restricts the related
// columns, as StackItemSelect does; it must keep the columns that link rows to their owners.

// Category.StackItems: the stack items whose category_id is among the owners' ids.
Result<void> LoadStackItems(Runner on, std::span<Category> owners,
                            std::span<const std::string_view> select = {});
Result<void> LoadStackItems(Runner on, Category& owner,
                            std::span<const std::string_view> select = {});
// StackItem.Category: the categories whose id is among the owners' category_id values; an owner
// whose category has no row keeps an empty one.
Result<void> LoadCategory(Runner on, std::span<StackItem> owners);
Result<void> LoadCategory(Runner on, StackItem& owner);
// Project.Stack and StackItem.Projects through stack_item_projects: first the join rows of the
// owners, then the related rows they name.
Result<void> LoadStack(Runner on, std::span<Project> owners,
                       std::span<const std::string_view> select = {});
Result<void> LoadStack(Runner on, Project& owner, std::span<const std::string_view> select = {});
Result<void> LoadProjects(Runner on, std::span<StackItem> owners,
                          std::span<const std::string_view> select = {});
Result<void> LoadProjects(Runner on, StackItem& owner,
                          std::span<const std::string_view> select = {});

// --- Writes --------------------------------------------------------------------------------------
// Every write below runs as one transaction (or within the caller's) and, when it fails, leaves
// the entity as it was given; the error is db's translated kind or the database's own.

// INSERT ... RETURNING "id" into entity.ID. Unset timestamps take the current time and unset
// fields with a literal default take it, also in the entity: Document.Type "DOCUMENT", a null
// Project.Type {"FRONTEND"}, null Project.Photos [], null User.Roles {"USER"}. A stack item's
// non-empty Category is written first and names its category_id; afterwards a category's
// StackItems are written with its id (an existing row only changes category), and the related
// rows of Project.Stack or StackItem.Projects with their join rows (existing rows untouched).
template <class T>
Result<void> Insert(Runner on, T& entity);

// Associations a save leaves alone (the project repository leaves out Stack).
struct Omit {
  bool StackItems = false;  // Category.StackItems
  bool Category = false;    // StackItem.Category
  bool Projects = false;    // StackItem.Projects
  bool Stack = false;       // Project.Stack
};

// Full update. An entity with id 0 is inserted instead. Otherwise UPDATE of every column but id,
// updated_at set to now, created_at as held, null lists written as empty ones and no defaults;
// when no row has the id, the entity is inserted under it (a racing insert of that id is
// updated instead). Related entities follow the rules of Insert, unless omitted.
template <class T>
Result<void> Save(Runner on, T& entity, Omit omit = {});

// DELETE FROM t WHERE t.id = $1. An entity without an id is refused with ErrMissingWhereClause
// before any statement; an id that has no row is not an error.
template <class T>
Result<void> Delete(Runner on, const T& entity);

// Removes every join row of the owner; the owner's list becomes null.
Result<void> ClearStack(Runner on, Project& owner);
Result<void> ClearProjects(Runner on, StackItem& owner);

// Sets the owner's updated_at to now, writes `related` and their join rows as Insert does, then
// removes the owner's join rows to anything not in `related`. The owner's list becomes `related`
// with ids filled in, or null when `related` is empty (which removes every link).
Result<void> ReplaceStack(Runner on, Project& owner, std::vector<StackItem> related);
Result<void> ReplaceProjects(Runner on, StackItem& owner, std::vector<Project> related);

}  // namespace quillon::models::mapping
