// Names of stored objects: a file name's extension and fresh random names.
#pragma once

#include <string>
#include <string_view>

namespace quillon::media {

// The lower-cased extension of `name` with its dot ("Photo.JPG" → ".jpg", "a.tar.gz" → ".gz"),
// or "" when the last path element has no dot.
std::string Extension(std::string_view name);

// Twelve lower-case hex digits from the OS's secure random source, then `force_ext` when not
// empty, else Extension(original_name). Throws std::runtime_error when the random source fails:
// there is no sensible name to fall back to.
std::string GenerateFilename(std::string_view original_name, std::string_view force_ext);

}  // namespace quillon::media
