// Numeric ids in request paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace quillon::req {

// A plain unsigned decimal: digits only (leading zeros allowed), at most 18446744073709551615.
std::optional<std::uint64_t> ParseUint64(std::string_view text);

// The path value `name` as an id; answers 400 "invalid id" and gives none when it is not one.
std::optional<std::uint64_t> PathId(http::ResponseWriter& w, const http::Request& r,
                                    std::string_view name = "id");

}  // namespace quillon::req
