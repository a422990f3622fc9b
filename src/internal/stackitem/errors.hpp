// Stack items: the technologies of the portfolio, each in one category and used by projects.
#pragma once

#include "platform/error.hpp"

namespace quillon::stackitem {

// A create or update named a category that has no row.
inline const Error ErrCategoryNotFound{"category not exist"};
// The not-found value the handler gives WriteServiceError. No operation returns it: a missing
// row comes back as the store's own not-found error.
inline const Error ErrStackItemNotFound{"stack item not exist"};

}  // namespace quillon::stackitem
