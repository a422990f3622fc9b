/*
 * Asks the database in one round trip whether a project's source archive, a project's photo list
 * or a document row still names the given path.
 */
#include "internal/models/media_refs.hpp"

#include <string>

namespace quillon::models {

Result<bool> MediaPathInUse(db::Db& database, std::string_view path) {
  auto row = database.QueryOne(
      "SELECT EXISTS (SELECT 1 FROM projects WHERE source_code = $1 "
      "OR photos @> jsonb_build_array($1::text)) "
      "OR EXISTS (SELECT 1 FROM documents WHERE path = $1)",
      {std::string(path)});
  if (!row) return std::unexpected(row.error());
  return (*row)[0].as<bool>();
}

}  // namespace quillon::models
