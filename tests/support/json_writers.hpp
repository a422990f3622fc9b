// Both ways a value becomes JSON: the tree and its writer, and the text written straight, as
// res::Json answers with it. They must give the same bytes for every value.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pkg/res/res.hpp"
#include "support/recorder.hpp"

namespace quillon::testing {

template <class T>
::testing::AssertionResult WritersAgree(const T& v) {
  using res::ToJson;
  const std::string tree = res::Serialize(ToJson(v)) + "\n";
  Recorder w;
  res::Json(w, v, 200);
  if (w.Body() == tree) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n tree: " << tree << " text: " << w.Body();
}

}  // namespace quillon::testing
