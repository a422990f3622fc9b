/*
 * Checks the log's line format, its escaping of control bytes and its fatal exit. The fixture
 * swaps in a sink that collects each finished line, so tests can compare whole lines, prefix and
 * line feed included.
 */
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
  // The sink captures this, so it has to be replaced before the fixture is destroyed.
  void TearDown() override { SetSink({}); }
  std::vector<std::string> lines_;
};

// MatchesRegex must match the whole string, so the trailing space is part of the expected prefix.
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
  // The {:?} format quotes and escapes its argument, so a"b appears as "a\"b"; the regex doubles
  // the backslash.
  EXPECT_THAT(lines_[2], MatchesRegex(std::string(kPrefix) + "quoted \"a\\\\\"b\"\n"));
  EXPECT_THAT(lines_[3], MatchesRegex(std::string(kPrefix) + "\n"));
}

// Control bytes from outside input never start a line of their own or reach the terminal raw;
// printable text, UTF-8 and backslashes stay as they are.
TEST(EscapeControls, ControlsAndBrokenUtf8AreEscaped) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : {
           Case{"plain /api/projects?x=1", "plain /api/projects?x=1"},
           Case{"café 漢 😀 ⚠️", "café 漢 😀 ⚠️"},
           Case{"a\\b", "a\\b"},
           Case{"/nothing\n2026/12/21 15:00:00 forged", "/nothing\\n2026/12/21 15:00:00 forged"},
           Case{"\r\t\a\b\v\f", "\\r\\t\\a\\b\\v\\f"},
           Case{std::string_view("nul\0end", 7), "nul\\x00end"},
           Case{"\x1b[31mred", "\\x1b[31mred"},
           Case{"del\x7f", "del\\x7f"},
           Case{"c1 \xc2\x9b"
                "2J",
                "c1 \\u009b2J"},                      // U+009B, a terminal's CSI
           Case{"nbsp \xc2\xa0.", "nbsp \xc2\xa0."},  // U+00A0 is printable
           Case{"raw \x9b \xff \xc3", "raw \\x9b \\xff \\xc3"},
           Case{"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
           Case{"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
           Case{"cut \xe6\xbc", "cut \\xe6\\xbc"},
       }) {
    EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
  }
}

TEST_F(LogTest, OneCallIsOneLine) {
  Print("200 GET /nothing\n2026/12/21 15:00:00 forged\r\n");
  ASSERT_EQ(lines_.size(), 1u);
  // Only the final line feed is taken as the line's end; the carriage return before it and the
  // inner line feed are escaped.
  EXPECT_THAT(lines_[0], MatchesRegex(std::string(kPrefix) +
                                      "200 GET /nothing\\\\n2026/12/21 15:00:00 forged\\\\r\n"));
}

// EXPECT_EXIT runs the statement in a child process and matches the pattern against its stderr.
TEST(LogDeathTest, FatalLogsAndExitsWithOne) {
  EXPECT_EXIT(Fatal("🛑 Server failed: boom"), ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} 🛑 Server failed: boom");
}

}  // namespace
}  // namespace quillon::log
