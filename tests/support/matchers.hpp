// Matchers for Result values, shared by every test that checks an error's identity.
#pragma once

#include <gmock/gmock.h>

#include "platform/error.hpp"

namespace quillon::testing {

// Identity, not text: a wrapped error still matches, a same-text twin does not.
MATCHER_P(FailsWith, target, "fails with an error that Is() the target") {
  return !arg.has_value() && Is(arg.error(), target);
}

}  // namespace quillon::testing
