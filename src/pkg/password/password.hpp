// Password hashing for the users table: bcrypt, version 2a, cost 10.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quillon::password {

// The 60-character "$2a$10$..." hash of `p` with a fresh random salt. bcrypt reads at most 72
// bytes and stops at a NUL byte, so longer passwords and passwords holding a NUL are refused
// rather than silently shortened.
Result<std::string> Encode(std::string_view p);

// Whether `bodyPassword` matches the stored bcrypt hash `userPassword`, with the cost and salt
// the hash carries. Anything that is not a bcrypt hash (the empty text included) gives false.
bool Validate(std::string_view userPassword, std::string_view bodyPassword);

}  // namespace quillon::password
