/*
 * Pins the exact bytes of JSON answers and of plain-text error answers. Values reach JSON text
 * along two paths, a Boost.JSON tree built by ToJson and printed by Serialize, and the direct
 * writers, and testing::WritersAgree is used to hold the two together. Records describe themselves
 * through a Fields() table, which sets member names and order, unless their type brings its own
 * ToJson. The Json and WriteServiceError tests send to a testing::Recorder and read back status,
 * headers and body. Errors are told apart by identity, so several cases use a twin with the same
 * text.
 */
#include "pkg/res/res.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/db/db.hpp"
#include "support/json_writers.hpp"
#include "support/recorder.hpp"

namespace custom {

// A type that brings its own JSON form, found by argument-dependent lookup.
struct Cents {
  long value;
};
// Dividing by 100.0 keeps the fraction that integer division would drop: 250 becomes 2.5, and 100
// becomes 1.0, which is printed as 1.
inline boost::json::value ToJson(const Cents& c) { return boost::json::value(c.value / 100.0); }

// A record with a JSON form of its own and no text writer: the text path must not pass over it.
struct Redacted {
  // The member is listed in the table on purpose of the check: a writer that went by Fields()
  // instead of ToJson would print it, and the difference would show.
  std::string Secret;
  static constexpr auto Fields() {
    return std::make_tuple(quillon::res::F("secret", &Redacted::Secret));
  }
};
// The argument is ignored, so the output is the same for any secret.
inline boost::json::value ToJson(const Redacted&) { return boost::json::value("redacted"); }

}  // namespace custom

namespace quillon::res {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// One input and its expected escape. The views point at string literals, which live as long as the
// program.
struct EscapeCase {
  std::string_view name;
  std::string_view in;
  std::string_view want;  // the JSON text without the surrounding quotes
  // GoogleTest calls PrintTo to describe a parameter. Printing the name keeps raw control and
  // invalid bytes out of the test output.
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class SerializeStringTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(SerializeStringTest, Escapes) {
  const auto& c = GetParam();
  EXPECT_EQ(Serialize(boost::json::value(c.in)), "\"" + std::string(c.want) + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Res, SerializeStringTest,
    ::testing::Values(
        EscapeCase{"Plain", "hello world", "hello world"},
        EscapeCase{"HtmlCharacters", "<a href=\"x\">&</a>",
                   R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e)"},
        EscapeCase{"QuoteAndBackslash", "\"\\", R"(\"\\)"}, EscapeCase{"SlashKept", "a/b", "a/b"},
        EscapeCase{"ShortEscapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
        EscapeCase{"OtherControls", std::string_view("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
        EscapeCase{"DeleteKept", "\x7f", "\x7f"},
        EscapeCase{"LineSeparators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
        EscapeCase{"MultiByteKept", "é€😀\u2027", "é€😀\u2027"},
        EscapeCase{"InvalidByte",
                   "a\xff"
                   "b",
                   R"(a\ufffdb)"},
        EscapeCase{"TruncatedAtEnd", "a\xc3", R"(a\ufffd)"},
        EscapeCase{"TruncatedBeforeAscii", "\xe2\x82z", R"(\ufffd\ufffdz)"},
        EscapeCase{"Overlong", "\xc0\xaf", R"(\ufffd\ufffd)"},
        EscapeCase{"OverlongThreeBytes", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
        EscapeCase{"PastLastCodePoint", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"LoneContinuation", "\x80", R"(\ufffd)"}),
    [](const auto& p) { return std::string(p.param.name); });

// Each ASCII byte in order: the escape of every one is pinned, and the bytes kept as they are
// come out in runs between the escapes.
TEST(Serialize, EveryAsciiByte) {
  std::string all;
  // The counter is an int because a signed char cannot reach 0x80, and the loop would not end.
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  EXPECT_EQ(Serialize(boost::json::value(all)),
            R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
            R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c)"
            R"(\u001d\u001e\u001f !\"#$%\u0026'()*+,-./0123456789:;\u003c=\u003e?@ABCDEFGHIJ)"
            R"(KLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~)"
            "\x7f\"");
}

// Escapes and invalid bytes between and at the ends of runs of text that is kept.
TEST(Serialize, MixedRunsAndEscapes) {
  // Three different letters make a lost, repeated or misplaced run visible in the comparison.
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  const struct {
    std::string in, want;
  } cases[] = {
      {a + "\n" + b + "\u2028" + c, "\"" + a + "\\n" + b + "\\u2028" + c + "\""},
      // U+2027 and U+202A are kept; a separator cut short is two invalid bytes.
      {"\u2027\u202a\u2028\u2029\xe2\x80", "\"\u2027\u202a\\u2028\\u2029\\ufffd\\ufffd\""},
      {"😀<😀\xf0\x9f\x98", "\"😀\\u003c😀\\ufffd\\ufffd\\ufffd\""},
      {"abc\xff"
       "def\xc3\xa9\xfe\"",
       "\"abc\\ufffddef\xc3\xa9\\ufffd\\\"\""},
      // The last code points before and after the surrogates and the very last one.
      {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xf0\x90\x80\x80",
       "\"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xf0\x90\x80\x80\""},
  };
  for (const auto& k : cases) EXPECT_EQ(Serialize(boost::json::value(k.in)), k.want);
}

// Members come out in the order they were inserted, not sorted, so "z" precedes "a<". Keys go
// through the same escaping as values.
TEST(Serialize, CompactWithStoredMemberOrderAndEscapedKeys) {
  boost::json::object o;
  o["z"] = 1;
  o["a<"] = boost::json::array{true, false, nullptr};
  o["m"] = boost::json::object{};
  o["e"] = boost::json::array{};
  EXPECT_EQ(Serialize(o), R"({"z":1,"a\u003c":[true,false,null],"m":{},"e":[]})");
}

TEST(Serialize, Numbers) {
  // Whole doubles lose their fraction, so 100.0 is printed as 100. The value 0.000001 is still
  // written out, while 1e-7 and 1e21 take an exponent. The largest unsigned integer keeps all its
  // digits, and NaN and infinity become null because JSON has no form for them.
  const boost::json::array a{std::int64_t{-42},
                             std::numeric_limits<std::uint64_t>::max(),
                             1.5,
                             100.0,
                             0.0,
                             0.000001,
                             1e-7,
                             1e21,
                             -2.5e-300,
                             std::nan(""),
                             std::numeric_limits<double>::infinity()};
  EXPECT_EQ(Serialize(a),
            "[-42,18446744073709551615,1.5,100,0,0.000001,1e-7,1e+21,-2.5e-300,null,null]");
}

struct Inner {
  std::string Name;
  static constexpr auto Fields() { return std::make_tuple(F("name", &Inner::Name)); }
};

// Members declared in one order, the table in another: the table decides.
struct Outer {
  std::uint64_t ID = 0;
  std::int32_t Delta = 0;
  bool Flag = false;
  // Unset is written as null, and a set but empty text as "". The optional list and map below keep
  // the same distinction.
  std::optional<std::string> Maybe;
  std::optional<std::vector<std::string>> List;
  std::vector<Inner> Children;
  std::map<std::string, int> Counts;
  std::optional<std::map<std::string, int>> NoCounts;
  Inner Child;
  Timestamp At;
  custom::Cents Price{0};
  // The custom form must also be found for elements inside an optional list.
  std::optional<std::vector<custom::Cents>> Prices;

  static constexpr auto Fields() {
    return std::make_tuple(
        F("flag", &Outer::Flag), F("id", &Outer::ID), F("delta", &Outer::Delta),
        F("maybe", &Outer::Maybe), F("list", &Outer::List), F("children", &Outer::Children),
        F("counts", &Outer::Counts), F("noCounts", &Outer::NoCounts), F("child", &Outer::Child),
        F("at", &Outer::At), F("price", &Outer::Price), F("prices", &Outer::Prices));
  }
};

TEST(ToJson, RecordWritesEveryFieldInTableOrder) {
  // A default record still writes all its members: unset optionals as null, plain containers as []
  // or {}, and the default timestamp as the first instant of year 1.
  Outer empty;
  EXPECT_EQ(Serialize(ToJson(empty)),
            R"({"flag":false,"id":0,"delta":0,"maybe":null,"list":null,"children":[],)"
            R"("counts":{},"noCounts":null,"child":{"name":""},)"
            R"("at":"0001-01-01T00:00:00Z","price":0,"prices":null})");

  Outer full;
  // This value exceeds both a signed 64-bit integer and the exact range of a double, so it comes
  // out right only if it stays unsigned throughout.
  full.ID = std::numeric_limits<std::uint64_t>::max();
  full.Delta = -3;
  full.Flag = true;
  full.Maybe = "";
  full.List = std::vector<std::string>{};
  full.Children = {{"a"}, {"b"}};
  // The map sorts its keys by byte value, whatever the order given here: "B" (0x42), "a" (0x61),
  // "b" (0x62), then "é", which starts with 0xC3.
  full.Counts = {{"b", 2}, {"a", 1}, {"B", 3}, {"\xc3\xa9", 4}};
  full.NoCounts = std::map<std::string, int>{};
  full.Child.Name = "<c>";
  // Seconds come first and nanoseconds second: 5'000'000 ns are 5 ms, printed as ".005" without
  // trailing zeros.
  full.At = Timestamp::FromUnix(1'714'551'630, 5'000'000, false);
  full.Price = {250};
  full.Prices = std::vector<custom::Cents>{{100}};
  EXPECT_EQ(Serialize(ToJson(full)),
            R"({"flag":true,"id":18446744073709551615,"delta":-3,"maybe":"","list":[],)"
            R"("children":[{"name":"a"},{"name":"b"}],"counts":{"B":3,"a":1,"b":2,"é":4},)"
            R"("noCounts":{},"child":{"name":"\u003cc\u003e"},)"
            R"("at":"2024-05-01T08:20:30.005Z","price":2.5,"prices":[1]})");
}

// Texts that take every branch of the string writer.
const std::vector<std::string> kTrickyTexts = {
    "",
    "plain",
    "\"quoted\" back\\slash \b\f\n\r\t",
    std::string("nul\0inside", 10),
    "\x01\x1f\x7f controls",
    "<script>&amp;</script>",
    "line\xe2\x80\xa8"
    "para\xe2\x80\xa9"
    "end",
    "caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80",
    "lone \x80 cut \xe2\x80 overlong \xc0\xaf surrogate \xed\xa0\x80 tail \xf0",
};

// A field of every kind the writers know, each given the tricky values in turn.
struct Mixed {
  std::string Text;
  std::optional<std::string> MaybeText;
  std::int64_t Signed = 0;
  std::uint64_t Unsigned = 0;
  std::int16_t Small = 0;
  // An 8-bit integer is usually a character type in C++, but it has to be written as a number.
  std::uint8_t Byte = 0;
  double Real = 0;
  bool Flag = false;
  Timestamp At;
  std::vector<std::string> Texts;
  std::optional<std::vector<Inner>> Inners;
  // An optional inside a map lets null appear as a member value.
  std::map<std::string, std::optional<double>> Reals;
  custom::Cents Price{0};

  static constexpr auto Fields() {
    return std::make_tuple(F("text", &Mixed::Text), F("maybeText", &Mixed::MaybeText),
                           F("signed", &Mixed::Signed), F("unsigned", &Mixed::Unsigned),
                           F("small", &Mixed::Small), F("byte", &Mixed::Byte),
                           F("real", &Mixed::Real), F("flag", &Mixed::Flag), F("at", &Mixed::At),
                           F("texts", &Mixed::Texts), F("inners", &Mixed::Inners),
                           F("reals", &Mixed::Reals), F("price", &Mixed::Price));
  }
};

TEST(AppendJson, WritesWhatTheTreeWritesForEveryKindOfValue) {
  // Holds negative zero, the largest double and two non-finite values besides ordinary ones, as
  // these are where two number writers are most likely to differ.
  const std::vector<double> reals = {0.0,
                                     -0.0,
                                     1.5,
                                     1e-7,
                                     1e21,
                                     -2.5e-300,
                                     std::numeric_limits<double>::max(),
                                     std::nan(""),
                                     -std::numeric_limits<double>::infinity()};
  EXPECT_TRUE(testing::WritersAgree(Mixed{}));
  EXPECT_TRUE(testing::WritersAgree(std::vector<Mixed>{}));
  for (std::size_t i = 0; i < kTrickyTexts.size(); ++i) {
    const std::string& text = kTrickyTexts[i];
    Mixed m;
    m.Text = text;
    m.MaybeText = text;
    // Even rounds take the smallest signed value and odd rounds the largest.
    m.Signed = i % 2 == 0 ? std::numeric_limits<std::int64_t>::min()
                          : std::numeric_limits<std::int64_t>::max();
    m.Unsigned = std::numeric_limits<std::uint64_t>::max() - i;
    m.Small = static_cast<std::int16_t>(-32768 + static_cast<int>(i));
    m.Byte = static_cast<std::uint8_t>(255 - i);
    // There are nine texts and nine reals, so each real is used once here. The modulo keeps the
    // index in range if the texts outgrow the reals.
    m.Real = reals[i % reals.size()];
    m.Flag = i % 2 == 1;
    // The seconds start in year 1 and advance by about 31 years a round. The nanoseconds reach
    // 888'888'888 in the ninth round and stay under one second for ten; an eleventh text would
    // give 1'111'111'110, more than a second holds.
    m.At = Timestamp::FromUnix(-62135596800 + static_cast<std::int64_t>(i) * 987'654'321,
                               static_cast<std::int32_t>(i * 111'111'111), i % 3 != 0);
    m.Texts = {text, "", text};
    m.Inners = std::vector<Inner>{{text}, {}};
    // The tricky text serves as a key here, so key escaping is compared too. In the first round
    // the text is empty and equals the last key, so the map keeps a single entry for it.
    m.Reals = {{text, reals[(i + 1) % reals.size()]}, {"none", std::nullopt}, {"", 1.0}};
    // Runs from -50'000 up to 48'760, so negative and positive amounts both occur: round 4 gives
    // -620, which is -6.2.
    m.Price = {static_cast<long>(i) * 12'345 - 50'000};
    EXPECT_TRUE(testing::WritersAgree(m)) << "text " << i;
    // A default record between two filled ones checks the separators and that nothing carries over
    // from one element to the next.
    EXPECT_TRUE(testing::WritersAgree(std::vector<Mixed>{m, Mixed{}, m})) << "text " << i;
  }
  Mixed empty_lists;
  // Makes the list present but empty, where the default Mixed above leaves it null.
  empty_lists.Inners.emplace();
  EXPECT_TRUE(testing::WritersAgree(empty_lists));
  EXPECT_TRUE(testing::WritersAgree(std::optional<Mixed>{}));
}

TEST(AppendJson, RecordWithItsOwnFormKeepsIt) {
  const std::vector<custom::Redacted> list{{"hunter2"}};
  EXPECT_TRUE(testing::WritersAgree(list));
  testing::Recorder w;
  // Agreement alone would also hold if both writers printed the secret, so the exact body is
  // pinned as well.
  Json(w, list, 200);
  EXPECT_EQ(w.Body(), "[\"redacted\"]\n");
}

TEST(Json, WritesTypeStatusAndLineFeed) {
  testing::Recorder w;
  // Two earlier values are set so that the test can tell replacing from appending: exactly one
  // Content-Type must remain, while the unrelated header is kept.
  w.Header().Add("Content-Type", "text/html");
  w.Header().Add("Content-Type", "text/plain");
  w.Header().Set("X-Kept", "yes");
  Json(w, std::vector<std::string>{"<x>"}, 201);
  EXPECT_EQ(w.Status(), 201);
  EXPECT_THAT(w.SentHeader().Values("Content-Type"), ElementsAre("application/json"));
  EXPECT_EQ(w.SentHeader().Get("X-Kept"), "yes");
  EXPECT_EQ(w.Body(), "[\"\\u003cx\\u003e\"]\n");
}

TEST(Json, NullAndEmptyListsDiffer) {
  testing::Recorder null_list, empty_list;
  // An unset list is null to the client and a set but empty one is [], and the answer has to keep
  // that difference.
  Json(null_list, std::optional<std::vector<int>>{}, 200);
  Json(empty_list, std::optional<std::vector<int>>{std::vector<int>{}}, 200);
  EXPECT_EQ(null_list.Body(), "null\n");
  EXPECT_EQ(empty_list.Body(), "[]\n");
}

// A writer whose body writes fail, as on a closed connection.
class BrokenWriter : public testing::Recorder {
 public:
  Result<void> Write(std::string_view) override {
    // Counts the attempts, as nothing is stored that could be checked later.
    ++writes;
    return std::unexpected(http::ErrConnectionClosed);
  }
  int writes = 0;
};

TEST(Json, WriteFailureEndsTheAnswerQuietly) {
  BrokenWriter w;
  Json(w, std::map<std::string, int>{{"a", 1}}, 200);
  // One attempt and no retry after the failure. The status and content type are still those of the
  // answer that was begun; no error answer replaces them.
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
}

// Matched by identity and not by text. A copy keeps that identity, as the cases below store it by
// value and still expect 404, while a new Error with the same message does not match.
inline const Error ErrThingNotFound{"thing not found"};

struct ServiceErrorCase {
  std::string_view name;
  Error err;
  int status;
  friend void PrintTo(const ServiceErrorCase& c, std::ostream* os) { *os << c.name; }
};

// Holds no state of its own; each case brings its error and the status it must lead to.
class WriteServiceErrorTest : public ::testing::TestWithParam<ServiceErrorCase> {};

TEST_P(WriteServiceErrorTest, MapsNotFoundKinds) {
  testing::Recorder w;
  // A JSON content type set earlier by a handler must give way to the plain-text one of the error
  // answer.
  w.Header().Set("Content-Type", "application/json");
  WriteServiceError(w, GetParam().err, ErrThingNotFound);
  EXPECT_EQ(w.Status(), GetParam().status);
  // The body follows from the status alone, so the message of the error does not reach the client.
  EXPECT_EQ(w.Body(), GetParam().status == 404 ? "Not Found\n" : "Internal Server Error\n");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
}

// Both the caller's own error and the database's record-not-found give 404, even when wrapped
// twice. The twins carry the same text under another identity and give 500, as does a different
// database error.
INSTANTIATE_TEST_SUITE_P(
    Res, WriteServiceErrorTest,
    ::testing::Values(ServiceErrorCase{"OwnNotFound", ErrThingNotFound, 404},
                      ServiceErrorCase{"OwnNotFoundWrapped", Wrap(ErrThingNotFound, "get"), 404},
                      ServiceErrorCase{"RecordNotFound", db::ErrRecordNotFound, 404},
                      ServiceErrorCase{"RecordNotFoundWrapped",
                                       Wrap(Wrap(db::ErrRecordNotFound, "select"), "get thing"),
                                       404},
                      ServiceErrorCase{"TwinOfOwnNotFound", Error{"thing not found"}, 500},
                      ServiceErrorCase{"TwinOfRecordNotFound", Error{"record not found"}, 500},
                      ServiceErrorCase{"OtherKind", Wrap(db::ErrDuplicatedKey, "insert"), 500},
                      ServiceErrorCase{"Plain", Error{"boom"}, 500}),
    [](const auto& p) { return std::string(p.param.name); });

// Without the third argument, ErrThingNotFound is an error like any other and gives 500.
TEST(WriteServiceError, WithoutAnOwnErrorOnlyTheDatabaseKindIsNotFound) {
  const struct {
    std::string_view name;
    Error err;
    int status;
  } cases[] = {
      {"RecordNotFound", db::ErrRecordNotFound, 404},
      {"RecordNotFoundWrapped", Wrap(Wrap(db::ErrRecordNotFound, "select"), "get thing"), 404},
      {"SomeonesNotFound", ErrThingNotFound, 500},
      {"TwinOfRecordNotFound", Error{"record not found"}, 500},
      {"OtherKind", Wrap(db::ErrDuplicatedKey, "insert"), 500},
  };
  for (const auto& c : cases) {
    // The checks below do not name the case, so the trace adds it to any failure message.
    SCOPED_TRACE(c.name);
    // Each case needs its own recorder, since a status and body from an earlier case would blur
    // the result.
    testing::Recorder w;
    WriteServiceError(w, c.err);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.status == 404 ? "Not Found\n" : "Internal Server Error\n");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(WriteServiceError, FreshMessageLeavesOnlyTheDatabaseKind) {
  // A newly made Error shares its identity with no other, so passing it as the own error matches
  // neither of the two below. Only the database kind is left to give 404.
  const Error fresh{"unused"};
  testing::Recorder found, other;
  WriteServiceError(found, db::ErrRecordNotFound, fresh);
  WriteServiceError(other, ErrThingNotFound, fresh);
  EXPECT_EQ(found.Status(), 404);
  EXPECT_EQ(other.Status(), 500);
}

}  // namespace
}  // namespace quillon::res
