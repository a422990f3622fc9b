// The text checks behind the validation rules, usable on their own.
#pragma once

#include <string_view>

namespace quillon::req {

// `email`: the whole text is one bare address (local part, "@", a domain of at least two labels)
// and also parses as a single RFC 5322 addr-spec.
bool IsEmail(std::string_view text);

// `url`: after lower-casing, an absolute URL with a scheme; "file" URLs need a path longer than
// "/", other schemes a host, a fragment or an opaque part.
bool IsURL(std::string_view text);

// `filepath`: names an existing file, or else is not blank, does not end with "/", holds no NUL
// and does not name an existing directory. Looks at the local file system.
bool IsFilePath(std::string_view text);

// `datetime=2006-01-02`: YYYY-MM-DD exactly, a day that exists in that month.
bool IsDate(std::string_view text);

// Whether every character is Unicode white space (true for the empty text).
bool IsBlank(std::string_view text);

}  // namespace quillon::req
