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
// tagged `etag`: "*" matches any, otherwise one listed tag must equal `etag` by the weak
// comparison (a "W/" prefix is ignored on either side). A member that is not an entity tag ends
// the list: what follows it is not read.
bool NoneMatch(const std::vector<std::string>& fields, std::string_view etag);

}  // namespace quillon::cache
