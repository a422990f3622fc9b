// The user package's named failures.
#pragma once

#include "platform/error.hpp"

namespace quillon::user {

// CreateUnique found the exact address already stored.
inline const Error ErrEmailTaken{"email already registered"};

}  // namespace quillon::user
