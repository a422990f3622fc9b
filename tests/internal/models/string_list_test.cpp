/*
 * Checks how a StringList is stored in and read from a database column as a JSON array. Value
 * turns a list into text, and Scan parses text or bytes back into an existing list. An absent list
 * is written as [], so it reads back as empty rather than absent. A failed Scan must leave its
 * target as it was.
 */
#include "internal/models/string_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::models {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(StringListValue, NullAndEmptyAreBothEmptyArray) {
  EXPECT_EQ(Value(std::nullopt).value(), "[]");
  EXPECT_EQ(Value(std::vector<std::string>{}).value(), "[]");
}

TEST(StringListValue, CompactArrayInOrder) {
  // Order is kept, not sorted, and the quote and angle brackets are escaped inside the element.
  StringList list = std::vector<std::string>{"/uploads/b.webp", "/uploads/a.webp", "a\"<b>"};
  EXPECT_EQ(Value(list).value(), R"(["/uploads/b.webp","/uploads/a.webp","a\"\u003cb\u003e"])");
}

TEST(StringListScan, SqlNullAndJsonNullGiveNullList) {
  // The target starts filled, so a Scan that succeeds without clearing it would be noticed.
  StringList list = std::vector<std::string>{"old"};
  ASSERT_TRUE(Scan(list, std::monostate{}));
  EXPECT_FALSE(list.has_value());

  list = std::vector<std::string>{"old"};
  ASSERT_TRUE(Scan(list, std::string("null")));
  EXPECT_FALSE(list.has_value());
}

TEST(StringListScan, ArraysFromTextAndBytes) {
  // Three old elements against two new ones show that Scan replaces the list and neither appends
  // nor leaves a tail.
  StringList list = std::vector<std::string>{"old", "older", "oldest"};
  ASSERT_TRUE(Scan(list, std::string(R"(["b", "a\u00e9"])")));
  EXPECT_THAT(list.value(), ElementsAre("b", "a\u00e9"));

  const std::string_view text = R"(["x"])";
  std::vector<std::byte> bytes;
  for (char c : text) bytes.push_back(static_cast<std::byte>(c));
  ASSERT_TRUE(Scan(list, bytes));
  EXPECT_THAT(list.value(), ElementsAre("x"));

  ASSERT_TRUE(Scan(list, std::string("[]")));
  // An empty array gives a present list, unlike JSON null, which gives an absent one.
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST(StringListScan, WrittenListsReadBackEqual) {
  const StringList written = std::vector<std::string>{"", "a,b", "\u2028", "<&>"};
  StringList read;
  ASSERT_TRUE(Scan(read, Value(written).value()));
  EXPECT_EQ(read, written);
}

struct BadCase {
  std::string_view name;
  enums::ColumnValue value;
  std::string_view message_start;
  // Makes test output show the case name instead of a dump of the bytes of the struct.
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class StringListScanErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(StringListScanErrorTest, FailsAndKeepsList) {
  StringList list = std::vector<std::string>{"kept"};
  auto r = Scan(list, GetParam().value);
  ASSERT_FALSE(r);
  // Only the start is compared, so details may follow it in the message.
  EXPECT_THAT(r.error().Message(), StartsWith(std::string(GetParam().message_start)));
  // NumberElement has a valid "a" before the bad 1, so this fails if Scan stores elements before
  // the whole array has been checked.
  EXPECT_THAT(list.value(), ElementsAre("kept"));
}

INSTANTIATE_TEST_SUITE_P(
    Models, StringListScanErrorTest,
    ::testing::Values(
        BadCase{"Integer", std::int64_t{7}, "unsupported type for StringList: int64"},
        BadCase{"Bool", false, "unsupported type for StringList: bool"},
        BadCase{"Object", std::string(R"({"a":"b"})"), "StringList: JSON value is not an array"},
        BadCase{"String", std::string(R"("a")"), "StringList: JSON value is not an array"},
        BadCase{"NumberElement", std::string("[\"a\",1]"),
                "StringList: array element is not a string"},
        BadCase{"NullElement", std::string("[null]"), "StringList: array element is not a string"},
        BadCase{"BrokenJson", std::string("[\"a\""), "StringList: invalid JSON"},
        BadCase{"EmptyText", std::string(""), "StringList: invalid JSON"},
        BadCase{"TrailingText", std::string("[] []"), "StringList: invalid JSON"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quillon::models
