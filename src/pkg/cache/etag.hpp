// Strong validators for answers and the If-None-Match test of conditional GET and HEAD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon::cache {

// A strong entity tag, quotes included, from the answer's content type and body: 128 bits of
// their SHA-256 in hex, so equal tags mean equal bytes.
std::string ETagOf(std::string_view content_type, std::string_view body);

// Whether If-None-Match, given as the values of its fields, matches the current representation
// tagged `etag`, as http::NoneMatchHits reads the fields joined into one list: "*" matches any,
// otherwise one listed tag must equal `etag` by the weak comparison; a malformed list matches
// nothing, so the whole answer goes out.
bool NoneMatch(const std::vector<std::string>& fields, std::string_view etag);

}  // namespace quillon::cache
