// The .env file format: "NAME=value" lines with quoting, comments and references.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace quillon::config {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Parses the text of a .env file into (name, value) pairs in file order; a name set twice
// appears twice. References ($NAME, ${NAME}) see only values given by earlier lines.
Result<EnvPairs> ParseDotenv(std::string_view text);

}  // namespace quillon::config
