/*
 * Compares two ways of writing a stack item answer as JSON, for an item without a category and for
 * a full one, and checks that the bare body has no category key.
 */
#include "internal/stackitem/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_writers.hpp"
#include "support/recorder.hpp"

namespace quillon::stackitem {
namespace {

TEST(StackItemResponse, TextWriterLeavesOutAnEmptyCategoryAsTheTreeDoes) {
  StackItemResponse bare;
  bare.Title = "<Go> \"1.22\"";
  StackItemResponse full = bare;
  full.Id = 3;
  full.CreatedAt = Timestamp::FromUnix(1'714'551'630, 5, false);
  full.Category = CategoryRef{.Id = 2, .Title = "caf\xc3\xa9"};
  // The second project holds only defaults, so the two writers are compared on empty members too.
  full.Projects = {{.Id = 1, .Slug = "a", .Title = "\xe2\x80\xa9"}, {}};
  EXPECT_TRUE(testing::WritersAgree(bare));
  EXPECT_TRUE(testing::WritersAgree(std::vector<StackItemResponse>{bare, full}));

  testing::Recorder w;
  res::Json(w, bare, 200);
  EXPECT_EQ(w.Body().find("\"category\""), std::string::npos) << w.Body();
}

}  // namespace
}  // namespace quillon::stackitem
