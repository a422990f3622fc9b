/*
 * Feeds JSON text to Decode and checks the record it fills or the error it returns. Most tests go
 * through decodeText, which wraps the text in a CountingBody so that the same input can arrive in
 * reads of a chosen size. Tests that look at the reader afterwards, or need one that fails, build
 * it themselves and call Decode directly. IsMalformed tells rejected input apart from errors of
 * the reader, which must keep their own identity.
 */
#include "pkg/req/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "body.hpp"
#include "platform/http/response.hpp"
#include "records.hpp"

namespace quillon::req {
namespace {

using testing::CountingBody;
using testing::ProjectUpdateDTO;
using testing::StackItemRequest;

// With the default chunk a short text arrives in one read; a smaller chunk cuts it into pieces.
// Once the text is used up, further reads return 0 bytes.
template <class T>
Result<T> decodeText(std::string text, std::size_t chunk = 4096) {
  CountingBody body(std::move(text), chunk);
  // The body dies on return, which the result outlives because the records hold their text in
  // std::string members.
  return Decode<T>(body);
}

// The check for a value comes first because error() may be read only when the result holds no
// value.
MATCHER(IsMalformed, "fails with ErrMalformedBody") {
  return !arg.has_value() && Is(arg.error(), ErrMalformedBody);
}

TEST(Decode, FillsFieldsFromAnObjectFedInSmallSteps) {
  for (std::size_t chunk : {1, 3, 4096}) {
    auto got = decodeText<StackItemRequest>(
        R"({"title":"G\u006f \u00e9","icon":"go.svg","category":18446744073709551615})", chunk);
    ASSERT_TRUE(got) << chunk << ": " << got.error().Message();
    EXPECT_EQ(got->Title, "Go \xC3\xA9");
    EXPECT_EQ(got->Icon, "go.svg");
    // This is 2^64-1, which a detour through double would round up to 2^64.
    EXPECT_EQ(got->Category, 18446744073709551615u);
  }
}

TEST(Decode, StopsReadingWhenTheFirstValueEnds) {
  const std::string object = R"({"title":"Go","category":5})";
  // The first tail is 2 MiB of harmless white space, which would show up in the byte count; the
  // second would be a syntax error if it were parsed.
  for (const std::string& tail : {std::string(2 << 20, ' '), std::string(" trailing {garbage")}) {
    // The object has 27 bytes, so four reads of 7 take 28 bytes, below the bound of 34 checked at
    // the end. A fifth read would reach 35 and fail the test.
    CountingBody body(object + tail, 7);
    auto got = Decode<StackItemRequest>(body);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Category, 5u);
    // The last chunk read holds the closing brace; nothing after it is read.
    EXPECT_LT(body.BytesRead(), object.size() + 7);
  }
}

TEST(Decode, NullIsAnEmptyRecord) {
  // A top-level null leaves the members at their defaults. The second text shows that white space
  // before it is skipped and that text after it is not parsed.
  for (const char* text : {"null", "  null  trailing"}) {
    auto got = decodeText<StackItemRequest>(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->Title, "");
    EXPECT_EQ(got->Category, 0u);
  }
}

TEST(Decode, RejectsWhatIsNotAnObjectOfTheRightTypes) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  for (const auto& c : {
           Case{"empty", ""},
           Case{"only white space", " \n\t "},
           Case{"broken", R"({"title":"Go",)"},
           Case{"unclosed string", R"({"title":"Go)"},
           Case{"top-level array", R"([{"title":"Go"}])"},
           Case{"top-level string", R"("Go")"},
           Case{"top-level number", "5"},
           Case{"top-level boolean", "true"},
           Case{"negative unsigned", R"({"category":-1})"},
           Case{"string for unsigned", R"({"category":"5"})"},
           Case{"fraction for unsigned", R"({"category":1.5})"},
           Case{"exponent for unsigned", R"({"category":1e2})"},
           Case{"negative zero for unsigned", R"({"category":-0})"},
           Case{"too large for unsigned", R"({"category":18446744073709551616})"},
           Case{"number for string", R"({"title":5})"},
           Case{"object for string", R"({"title":{}})"},
           Case{"list for string", R"({"title":["Go"]})"},
           Case{"invalid UTF-8", "{\"title\":\"\xC3\x28\"}"},
           Case{"lone surrogate escape", R"({"title":"\ud800"})"},
           Case{"comment", R"({"title":"Go"/* no */})"},
       })
    EXPECT_THAT(decodeText<StackItemRequest>(c.text), IsMalformed()) << c.name;
}

TEST(Decode, NamesTheFieldThatHasTheWrongType) {
  auto got = decodeText<ProjectUpdateDTO>(R"({"stack":[1,"2"]})");
  // This has to be fatal, since the next check reads the error.
  ASSERT_THAT(got, IsMalformed());
  // The message leads from the field to the element to the reason. Elements count from zero, so
  // "2" is element 1.
  EXPECT_EQ(got.error().Message(),
            "malformed JSON body: field \"stack\": element 1: cannot decode string into an "
            "unsigned integer");
}

TEST(Decode, IgnoresUnknownKeysWhateverTheyHold) {
  // The lists nest 200 deep under a key the record lacks. The fields that follow must still be
  // filled, so skipping has to end exactly at the matching bracket.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto got = decodeText<StackItemRequest>(R"({"id":"x","slug":)" + deep +
                                          R"(,"title":"Go","extra":{"a":[1,"2"]},"category":3})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Title, "Go");
  EXPECT_EQ(got->Category, 3u);
}

TEST(Decode, MatchesKeysIgnoringCaseAndTheLastKeyWins) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view title;
  };
  // Matching keys are applied in document order, and an exact spelling has no priority over a
  // folded one: "title":"a" followed by "Title":"b" gives "b". A null leaves a plain string as it
  // was, so "a" survives it.
  for (const auto& c : {
           Case{"capitals", R"({"TITLE":"a"})", "a"},
           Case{"mixed case", R"({"tItLe":"a"})", "a"},
           Case{"repeated", R"({"title":"a","title":"b"})", "b"},
           Case{"exact then folded", R"({"title":"a","Title":"b"})", "b"},
           Case{"folded then exact", R"({"Title":"a","title":"b"})", "b"},
           Case{"exact, folded, exact", R"({"title":"a","TITLE":"b","title":"c"})", "c"},
           Case{"null keeps a plain value", R"({"title":"a","title":null})", "a"},
           Case{"a near miss is unknown", R"({"titles":"a","titl":"b"})", ""},
       }) {
    auto got = decodeText<StackItemRequest>(c.text);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Title, c.title) << c.name;
  }
}

TEST(Decode, FoldsTheCharactersOutsideAsciiThatFoldOntoAscii) {
  // U+212A KELVIN SIGN folds to "k", U+017F LATIN SMALL LETTER LONG S to "s".
  auto got = decodeText<ProjectUpdateDTO>("{\"STAC\xE2\x84\xAA\":[1],\"\xC5\xBFtack\":[1,2]}");
  ASSERT_TRUE(got) << got.error().Message();
  // The second list replaces the first; appending would give {1, 1, 2}.
  EXPECT_EQ(got->Stack, (std::vector<std::uint64_t>{1, 2}));
  // Dotless i has no simple folding onto "i".
  got = decodeText<ProjectUpdateDTO>("{\"t\xC4\xB1tle\":\"x\"}");
  // A key that matches no field is skipped, so decoding succeeds and Title stays unset.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Title, std::nullopt);
}

TEST(Decode, OptionalFieldsAndListsKeepAbsentNullAndEmptyApart) {
  auto absent = decodeText<ProjectUpdateDTO>("{}");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->URL, std::nullopt);
  EXPECT_EQ(absent->Photos, std::nullopt);
  EXPECT_EQ(absent->Type, std::nullopt);

  // Unlike a plain string, an optional is emptied by a later null: "url":"x" followed by
  // "url":null ends as nullopt.
  auto null = decodeText<ProjectUpdateDTO>(
      R"({"url":"x","url":null,"photos":["a"],"photos":null,"type":null,"isNDA":null})");
  ASSERT_TRUE(null) << null.error().Message();
  EXPECT_EQ(null->URL, std::nullopt);
  EXPECT_EQ(null->Photos, std::nullopt);
  // Type has two optional layers, and null must empty the outer one, not fill it with an empty
  // inner one.
  EXPECT_EQ(null->Type, std::nullopt);
  EXPECT_EQ(null->IsNDA, std::nullopt);

  // An empty string, an empty list and false are values that were given, so they must not be
  // confused with an absent key.
  auto given = decodeText<ProjectUpdateDTO>(
      R"({"url":"","photos":[],"stack":[],"type":["FRONTEND"],"isNDA":false})");
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(given->URL, "");
  EXPECT_EQ(given->Photos, std::vector<std::string>{});
  EXPECT_EQ(given->Stack, std::vector<std::uint64_t>{});
  EXPECT_EQ(given->Type, testing::Texts(std::vector<std::string>{"FRONTEND"}));
  EXPECT_EQ(given->IsNDA, false);

  // A null inside a list becomes an empty string and keeps its place, so "b" stays at index 2.
  auto elements = decodeText<ProjectUpdateDTO>(R"({"photos":["a",null,"b"]})");
  ASSERT_TRUE(elements);
  EXPECT_EQ(elements->Photos, (std::vector<std::string>{"a", "", "b"}));
}

TEST(Decode, PassesReadErrorsOnUnchanged) {
  // Fails on the first read, before there is any text to judge.
  class failingBody : public http::BodyReader {
   public:
    Result<std::size_t> Read(std::span<char>) override {
      return std::unexpected(http::ErrConnectionClosed);
    }
  } body;
  auto got = Decode<StackItemRequest>(body);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), http::ErrConnectionClosed));
  // A caller can thus tell a lost connection from a body that is not valid JSON.
  EXPECT_FALSE(Is(got.error(), ErrMalformedBody));
}

}  // namespace
}  // namespace quillon::req
