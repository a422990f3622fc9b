// Projects: the portfolio's pieces of work, addressed publicly by a slug fixed at creation.
#pragma once

#include "platform/error.hpp"

namespace quillon::project {

// The not-found value handed to WriteServiceError. Nothing returns it: a missing row comes back
// as the store's own not-found error.
inline const Error ErrProjectNotFound{"project not found"};
// Wrapped with the names of the missing fields by the NDA rule.
inline const Error ErrPublicProjectIncomplete{"a project that is not under NDA requires"};
// The answers for the duplicate-key and foreign-key kinds; the store reports those kinds itself.
inline const Error ErrSlugTaken{"a project with this title already exists"};
inline const Error ErrUnknownStackItem{"stack contains an unknown stack item id"};

}  // namespace quillon::project
