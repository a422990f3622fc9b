// Documents: certificates and other files shown on the portfolio, each naming an uploaded file.
#pragma once

#include "platform/error.hpp"

namespace quillon::documents {

// Handed to WriteServiceError as the not-found value; only a delete of an id without a row
// produces it, since a read of such an id answers the empty entity.
inline const Error ErrDocumentNotFound{"document not found"};

}  // namespace quillon::documents
