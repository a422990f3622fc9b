// Content-type detection from the first bytes of a body.
#pragma once

#include <string>
#include <string_view>

namespace quillon::http {

// The media type that `first_bytes` (at most the first 512 are looked at) most likely have, with
// a charset for text types; "application/octet-stream" when nothing more is known.
std::string DetectContentType(std::string_view first_bytes);

}  // namespace quillon::http
