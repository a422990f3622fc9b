// Reading rows back past the code under test, to see what a write stored.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/db/db.hpp"

namespace quillon::testing {

// The first column of every row, as text ("" for NULL).
inline std::vector<std::string> Column(db::Db& db, std::string_view sql) {
  auto rows = db.Exec(sql);
  EXPECT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> out;
  if (rows)
    for (const auto& row : *rows) out.emplace_back(row[0].is_null() ? "" : row[0].c_str());
  return out;
}

}  // namespace quillon::testing
