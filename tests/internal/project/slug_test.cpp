// Slugs from titles: the character rules, and transliteration of other scripts to ASCII.
#include "internal/project/slug.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillon::project {
namespace {

// Feeds titles to the slug maker and compares whole results: a table covers separators, quotes,
// accents and other scripts, a long title covers length, and eight threads cover concurrent use.
// An empty slug is a successful result, so callers must handle it themselves.
struct SlugCase {
  std::string_view name, title, want;
};

class MakeSlugTest : public ::testing::TestWithParam<SlugCase> {};

TEST_P(MakeSlugTest, GivesTheExpectedSlug) {
  auto slug = MakeSlug(GetParam().title);
  ASSERT_TRUE(slug) << slug.error().Message();
  EXPECT_EQ(*slug, GetParam().want);
}

// The ampersand turns into a bare "and": "R&D" gives "randd", while in "Tom & Jerry's" the spaces
// around it supply the hyphens. Runs of separators give one hyphen, and none remain at the ends.
INSTANTIATE_TEST_SUITE_P(
    Project, MakeSlugTest,
    ::testing::Values(
        SlugCase{"Words", "Weather Board", "weather-board"},
        SlugCase{"AmpersandAndApostrophe", "Tom & Jerry's App!", "tom-and-jerrys-app"},
        SlugCase{"AmpersandWithoutSpaces", "R&D", "randd"},
        SlugCase{"AtSign", "Meet @ Noon", "meet-at-noon"},
        SlugCase{"QuotesDropped", "Say \"Hi\" It\u2019s Me", "say-hi-its-me"},
        SlugCase{"DashesBecomeHyphens", "Rock\u2014Roll \u2013 Live\u2012Now\u2015Here",
                 "rock-roll-live-now-here"},
        SlugCase{"OuterSpaceTrimmedRunsCollapsed", "  Hello   ---  World  ", "hello-world"},
        SlugCase{"UnderscoresKeptInsideTrimmedOutside", "__snake_case__", "snake_case"},
        SlugCase{"Digits", "2024 Review: v2.0", "2024-review-v2-0"},
        SlugCase{"AccentedLatin", "Café Crème Brûlée", "cafe-creme-brulee"},
        SlugCase{"SharpSAndLigature", "Straße Æsir", "strasse-aesir"},
        SlugCase{"Cyrillic", "Привет мир", "privet-mir"}, SlugCase{"Greek", "Αθήνα", "athena"},
        SlugCase{"Chinese", "北京", "bei-jing"}, SlugCase{"Japanese", "ひらがな", "hiragana"},
        SlugCase{"SymbolWithoutAsciiFormDropped", "Launch \U0001F680 Day", "launch-day"},
        SlugCase{"CurlyDoubleQuotesBecomeHyphens", "\u201CQuoted\u201D Title", "quoted-title"},
        SlugCase{"PunctuationOnly", "!?.,;:() -- ...", ""}, SlugCase{"Empty", "", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MakeSlugLength, LongTitlesAreNotCut) {
  std::string title, want;
  // The title grows to 500 characters and the slug to 499: 400 letters and 99 hyphens, since the
  // last space is trimmed.
  for (int i = 0; i < 100; ++i) {
    title += "Word ";
    want += want.empty() ? "word" : "-word";
  }
  auto slug = MakeSlug(title);
  ASSERT_TRUE(slug) << slug.error().Message();
  EXPECT_EQ(*slug, want);
}

// The transliterator is shared; concurrent creates must each get their own, whole answer.
TEST(MakeSlugConcurrency, ConcurrentCallsGiveWholeAnswers) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> got(8);
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] {
      for (int round = 0; round < 50; ++round) {
        auto slug = MakeSlug(i % 2 == 0 ? "Привет мир" : "Café Crème");
        got[i] = slug ? *slug : slug.error().Message();
        // Stops at the first wrong answer so that a later good round cannot overwrite it.
        if (got[i] != (i % 2 == 0 ? "privet-mir" : "cafe-creme")) return;
      }
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], i % 2 == 0 ? "privet-mir" : "cafe-creme") << i;
}

}  // namespace
}  // namespace quillon::project
