#include "platform/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::log {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { SetSink({}); }
  std::vector<std::string> lines_;
};

constexpr const char* kPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(LogTest, PrefixIsLocalDateAndTime) { EXPECT_THAT(Prefix(), MatchesRegex(kPrefix)); }

TEST_F(LogTest, OneLineFeedPerLine) {
  Print("200 GET /api/projects 1.5ms");
  Print("ends in a line feed\n");
  Printf("{} {:?}", "quoted", "a\"b");
  Print("");
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_THAT(lines_[0], MatchesRegex(std::string(kPrefix) + "200 GET /api/projects 1\\.5ms\n"));
  EXPECT_THAT(lines_[1], MatchesRegex(std::string(kPrefix) + "ends in a line feed\n"));
  EXPECT_THAT(lines_[2], MatchesRegex(std::string(kPrefix) + "quoted \"a\\\\\"b\"\n"));
  EXPECT_THAT(lines_[3], MatchesRegex(std::string(kPrefix) + "\n"));
}

TEST(LogDeathTest, FatalLogsAndExitsWithOne) {
  EXPECT_EXIT(Fatal("🛑 Server failed: boom"), ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} 🛑 Server failed: boom");
}

}  // namespace
}  // namespace quillon::log
