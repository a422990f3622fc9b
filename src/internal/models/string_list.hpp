// A list of texts kept in one jsonb column.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/enums/enums.hpp"
#include "platform/error.hpp"

namespace quillon::models {

// nullopt is a null list, distinct from an empty one (JSON null versus []).
using StringList = std::optional<std::vector<std::string>>;

// The column text: a compact JSON array, "[]" for a null list as for an empty one.
Result<std::string> Value(const StringList& list);

// Fills `list` from the column: a JSON array of strings, or "null" for a null list. SQL NULL
// gives a null list. On error `list` is left as it was.
Result<void> Scan(StringList& list, const enums::ColumnValue& v);

}  // namespace quillon::models
