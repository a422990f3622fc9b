// Categories: the headings that group stack items.
#pragma once

#include "platform/error.hpp"

namespace quillon::category {

// Handed to WriteServiceError as the not-found value. Nothing returns it: a missing row comes
// back as the store's own not-found error, which WriteServiceError also knows.
inline const Error ErrCategoryNotFound{"category not exist"};
// A delete refused because stack items still point at the category.
inline const Error ErrCategoryInUse{"category still has stack items"};

}  // namespace quillon::category
