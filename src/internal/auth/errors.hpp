// The authentication package's named failures; writeAuthError gives each its answer.
#pragma once

#include "platform/error.hpp"

namespace quillon::auth {

inline const Error ErrUserExist{"user exist"};
inline const Error ErrWrongCredential{"wrong email or password"};
inline const Error ErrUnauthorized{"unauthorized"};

}  // namespace quillon::auth
