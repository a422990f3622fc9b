/*
 * Tests the checks behind the text rules, and the UTF-8 helpers, mostly with tables of TextCase
 * rows whose name is printed when a row fails. The e-mail, URL and date checks are judged on the
 * text alone. IsFilePath also depends on what exists on disk, so its fixture builds a small
 * directory for the test and removes it afterwards. The helper tests fix how invalid bytes are
 * counted.
 */
#include "pkg/req/rules.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "pkg/req/utf8.hpp"

namespace quillon::req {
namespace {

using namespace std::string_literals;

// The text is an owned string because some rows are built from temporaries such as path("sub") +
// "/", which a string_view would outlive, and because one row contains a NUL byte.
struct TextCase {
  std::string_view name;
  std::string text;
  bool holds;
};

TEST(IsEmail, AcceptsBareAddressesOnly) {
  // The row with the control character splits its literal after \x01, since a hex escape takes in
  // every hex digit that follows and would swallow the "b".
  for (const auto& c : {
           TextCase{"plain", "user@example.com", true},
           TextCase{"two one-letter labels", "user@a.b", true},
           TextCase{"single-label domain", "user@localhost", false},
           TextCase{"display name and angle brackets", "Joe User <user@a.b>", false},
           TextCase{"angle brackets alone", "<user@a.b>", false},
           TextCase{"comment", "user(note)@a.b", false},
           TextCase{"group", "friends: user@a.b;", false},
           TextCase{"two addresses", "a@b.co, c@d.co", false},
           TextCase{"punctuation in local part", "!#$%&'*+-/=?^_`{|}~@example.com", true},
           TextCase{"dots in local part", "first.last@example.com", true},
           TextCase{"leading dot", ".first@example.com", false},
           TextCase{"double dot in local part", "first..last@example.com", false},
           TextCase{"quoted local part", R"("john doe"@example.com)", true},
           TextCase{"quoted local part with escapes", R"("a\"b\\c@d"@example.com)", true},
           TextCase{"empty quoted local part", R"(""@example.com)", false},
           TextCase{"control character between quotes",
                    "\"a\x01"
                    "b\"@example.com",
                    false},
           TextCase{"Unicode local part", "\xCE\xB4\xCE\xBF\xCE\xBA@example.com", true},
           TextCase{"CJK address", "\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B.\xE5\xB9\xBF", true},
           TextCase{"emoji outside the ranges", "\xF0\x9F\x98\x80@example.com", false},
           TextCase{"last label ends with a digit", "user@example.c0", false},
           TextCase{"last label starts with a digit", "user@example.0c", false},
           TextCase{"digit labels before the last", "user@1.2.example.com", true},
           TextCase{"hyphen and tilde inside a label", "user@my-host~1.example.com", true},
           TextCase{"hyphen ending the label before the last", "user@host-.com", false},
           TextCase{"hyphen starting the domain", "user@-host.example.com", false},
           TextCase{"hyphen starting the last label", "user@host.-com", false},
           TextCase{"final dot", "user@example.com.", false},
           TextCase{"double dot in the domain", "user@a..b.example.com", false},
           TextCase{"domain literal", "user@[192.0.2.1]", false},
           TextCase{"space", "us er@example.com", false},
           TextCase{"trailing space", "user@example.com ", false},
           TextCase{"two at signs", "a@b@example.com", false},
           TextCase{"no local part", "@example.com", false},
           TextCase{"no domain", "user@", false},
           TextCase{"empty", "", false},
           TextCase{"invalid UTF-8", "\xC3@example.com", false},
       })
    EXPECT_EQ(IsEmail(c.text), c.holds) << c.name;
}

TEST(IsURL, WantsASchemeAndAHostFragmentOrOpaquePart) {
  for (const auto& c : {
           TextCase{"https", "https://example.com/a?b=c#d", true},
           TextCase{"upper case", "HTTPS://EXAMPLE.COM/Path", true},
           TextCase{"port without host", "http://:8080", true},
           TextCase{"IPv6 host", "http://[::1]/", true},
           TextCase{"opaque", "mailto:user@example.com", true},
           TextCase{"fragment only", "about:#top", true},
           TextCase{"internationalised", "https://\xE4\xBE\x8B.jp/\xC3\xA9", true},
           TextCase{"file with a path", "file:///etc/hosts", true},
           TextCase{"file root", "file:///", false},
           TextCase{"file slash", "file:/", false},
           TextCase{"file host and root", "file://host/", false},
           TextCase{"file opaque", "file:hosts", false},
           TextCase{"empty", "", false},
           TextCase{"no scheme", "example.com/path", false},
           TextCase{"relative path", "/uploads/a.webp", false},
           TextCase{"empty authority", "http://", false},
           TextCase{"path without host", "x:/path", false},
           TextCase{"scheme only", "http:", false},
           TextCase{"empty fragment", "http:#", false},
           TextCase{"space in host", "http://exa mple.com", false},
           TextCase{"scheme starting with a digit", "1http://example.com", false},
       })
    EXPECT_EQ(IsURL(c.text), c.holds) << c.name;
}

// The day is checked against the real length of its month. The year 2000 is divisible by 400 and
// has a February 29; 1900 is divisible by 100 but not by 400 and has none. Month and day need two
// digits and the year four, and the row "+024-02-09" has the right length but a sign where a digit
// belongs.
TEST(IsDate, WantsARealDateInTheDateOnlyLayout) {
  for (const auto& c : {
           TextCase{"leap day", "2024-02-29", true},
           TextCase{"leap day of a common year", "2023-02-29", false},
           TextCase{"century leap day", "2000-02-29", true},
           TextCase{"century without leap day", "1900-02-29", false},
           TextCase{"last day of the year", "2026-12-31", true},
           TextCase{"April 31", "2026-04-31", false},
           TextCase{"February 30", "2026-02-30", false},
           TextCase{"year zero", "0000-01-01", true},
           TextCase{"one-digit month", "2024-2-09", false},
           TextCase{"one-digit day", "2024-02-9", false},
           TextCase{"month 13", "2024-13-01", false},
           TextCase{"month 00", "2024-00-10", false},
           TextCase{"day 00", "2024-01-00", false},
           TextCase{"two-digit year", "24-02-02", false},
           TextCase{"time of day", "2024-02-29T10:00:00Z", false},
           TextCase{"leading space", " 2024-02-29", false},
           TextCase{"slashes", "2024/02/29", false},
           TextCase{"sign", "+024-02-09", false},
           TextCase{"empty", "", false},
       })
    EXPECT_EQ(IsDate(c.text), c.holds) << c.name;
}

class IsFilePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("quillon-req-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "sub");
    // The temporary stream is closed at the end of this statement, so the file is written before
    // the test body looks at it.
    std::ofstream(dir_ / "file.txt") << "x";
  }
  // Removes the directory with everything in it, whether the test passed or failed.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(IsFilePathTest, AcceptsFilesAndNamesThatNameNothing) {
  // A path need not exist to be accepted: a missing one passes unless it ends with the separator,
  // while an existing directory fails with or without it. Blank text fails even when the blank is
  // the ideographic space U+3000. The NUL row needs the s suffix: without it the literal would end
  // at the NUL, nothing would be appended, and the row would name the existing file.
  for (const auto& c : {
           TextCase{"existing file", path("file.txt"), true},
           TextCase{"existing directory", path("sub"), false},
           TextCase{"existing directory with slash", path("sub") + "/", false},
           TextCase{"missing absolute path", path("missing.webp"), true},
           TextCase{"missing relative path", "uploads/images/a.webp", true},
           TextCase{"public path", "/uploads/images/a.webp", true},
           TextCase{"spaces around a name", " a.webp ", true},
           TextCase{"missing, ending with the separator", path("missing") + "/", false},
           TextCase{"empty", "", false},
           TextCase{"blank", " \t ", false},
           TextCase{"Unicode blank", "\xE3\x80\x80", false},
           TextCase{"NUL", path("file.txt") + "\0x"s, false},
       })
    EXPECT_EQ(IsFilePath(c.text), c.holds) << c.name;
}

TEST(NextRune, DecodesEachSequenceLength) {
  // The four characters take 1, 2, 3 and 4 bytes, 10 in all.
  const std::string_view s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::size_t i = 0;
  // NextRune moves i past the character it returns, so repeated calls walk through the text and
  // must end exactly at its size.
  for (char32_t want : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) EXPECT_EQ(NextRune(s, i), want);
  EXPECT_EQ(i, s.size());
}

TEST(CountRunes, CountsCodePointsAndEachBadByteOnce) {
  EXPECT_EQ(CountRunes(""), 0u);
  EXPECT_EQ(CountRunes("\xC3\xA9\xC3\xA9"), 2u);
  EXPECT_EQ(CountRunes("\xF0\x9F\x98\x80x"), 2u);
  // C3 lacks its second byte, 28 is an ordinary "(" and 80 continues nothing. The broken lead byte
  // must not swallow the "(", so the count is 3.
  EXPECT_EQ(CountRunes("\xC3\x28\x80"), 3u);
  EXPECT_EQ(CountRunes("\xED\xA0\x80"), 3u);  // an encoded surrogate is not a code point
}

}  // namespace
}  // namespace quillon::req
