// Readable test names for parameters that are bare texts.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace quillon::testing {

// "3_2024_05_01": the case's index, which keeps texts alike in their letters apart, then the
// text's letters and digits with "_" for each run of anything else (test names allow no more).
struct TextParamName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    const std::string_view text(info.param);
    std::string name = std::to_string(info.index) + "_";
    bool gap = false;
    for (unsigned char c : text) {
      if (std::isalnum(c)) {
        if (gap && name.back() != '_') name += '_';
        name += static_cast<char>(c);
        gap = false;
      } else {
        gap = true;
      }
    }
    if (text.empty()) name += "empty";
    if (name.back() == '_') name.pop_back();
    return name;
  }
};

}  // namespace quillon::testing
