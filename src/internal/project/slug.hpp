// URL slugs made from project titles.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quillon::project {

// Lower-case ASCII letters, digits, "-" and "_": "&" and "@" spelled out, quotes dropped, every
// other script transliterated, everything else a single "-", none at either end; no length
// limit. Fails only when the transliteration rules cannot be loaded. Safe for concurrent use.
Result<std::string> MakeSlug(std::string_view title);

}  // namespace quillon::project
