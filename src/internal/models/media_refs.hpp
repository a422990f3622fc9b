// Whether a stored file is still named by a record, checked before a cleanup task removes it.
#pragma once

#include <string_view>

#include "pkg/db/db.hpp"
#include "platform/error.hpp"

namespace quillon::models {

// True when any project (a photo or its source archive) or any document names `path`. Cleanup runs
// after the owner's row is gone, so every match is another record that would lose its file.
Result<bool> MediaPathInUse(db::Db& database, std::string_view path);

}  // namespace quillon::models
