/*
 * Drives HandleBody with whole requests and inspects what it writes to a Recorder. A valid body
 * must yield the record and leave the recorder untouched; otherwise the result is empty and a JSON
 * answer with status 413 or 422 is written. Plain cases go through handle, while those that depend
 * on read sizes put a CountingBody into the request. The last tests check how ErrorResponse itself
 * is serialized.
 */
#include "pkg/req/req.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "body.hpp"
#include "records.hpp"
#include "support/json_writers.hpp"
#include "support/recorder.hpp"

namespace quillon::req {
namespace {

using quillon::testing::NewRequest;
using quillon::testing::Recorder;
using testing::AuthRequest;
using testing::CategoryRequest;
using testing::CountingBody;
using testing::ProjectRequest;
using testing::StackItemRequest;

struct Answer {
  int status;
  std::string body;
};

// The caller owns the recorder because it inspects the answer afterwards. Each call needs a fresh
// one, or an earlier answer would be mistaken for this one.
template <class T>
std::optional<T> handle(std::string body, Recorder& w) {
  http::Request r = NewRequest("POST", "/api/x", std::move(body));
  return HandleBody<T>(w, r);
}

void expectAnswer(const Recorder& w, const Answer& want) {
  EXPECT_EQ(w.Status(), want.status);
  EXPECT_EQ(w.Body(), want.body);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
}

// Both answers end in a newline, which is part of the body compared.
constexpr std::string_view kTooLarge = "{\"message\":\"request body is too large\"}\n";
// The answer is the same for every malformed body: the field and reason that the decode error may
// name are not sent to the client.
constexpr std::string_view kMalformed = "{\"message\":\"malformed JSON body\"}\n";

TEST(HandleBody, ReturnsAValidRecordWithoutAnswering) {
  Recorder w;
  // The upper-case key and the unknown key "remember" must both be tolerated, and the password has
  // exactly the 8 characters its min rule asks for.
  auto got = handle<AuthRequest>(
      R"({"EMAIL":"user@example.com","password":"12345678","remember":true})", w);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Email, "user@example.com");
  EXPECT_EQ(got->Password, "12345678");
  EXPECT_FALSE(w.WroteHeader());
  EXPECT_EQ(w.Body(), "");
}

TEST(HandleBody, TakesTheFirstValueAndLeavesTheRestUnread) {
  const std::string object =
      R"({"title":"Go","icon":")" + std::string(60, 'i') + R"(","category":7})";
  // As much text as the first tail holds gets a 413 in the next test when it belongs to the value;
  // after the value it must not matter.
  for (const std::string& tail : {std::string(2 << 20, ' '), std::string(" and {then} [junk")}) {
    Recorder w;
    http::Request r = NewRequest("POST", "/api/stackitems");
    // The test keeps its own pointer to the body so that it can ask for the byte count after the
    // call.
    auto body = std::make_shared<CountingBody>(object + tail, 16);
    r.Body = body;
    auto got = HandleBody<StackItemRequest>(w, r);
    ASSERT_TRUE(got) << w.Body();
    EXPECT_EQ(got->Category, 7u);
    // The object has 97 bytes, so seven reads of 16 take 112, just under the bound of 113.
    EXPECT_LT(body->BytesRead(), object.size() + 16);
  }
}

TEST(HandleBody, AnswersTooLargeWhenTheValueDoesNotEndWithinTheLimit) {
  Recorder big;
  // A string is also the wrong type for this record, but the limit is reached before the string
  // ends, so the answer is 413 and not 422.
  EXPECT_FALSE(handle<CategoryRequest>("\"" + std::string(2 << 20, 'a') + "\"", big));
  expectAnswer(big, {413, std::string(kTooLarge)});

  // White space before the value counts towards the limit like any other byte.
  const std::string object = R"({"title":"Go"})";
  // The closing brace is the last byte within the limit, and the 100 spaces behind it must not
  // count.
  Recorder fits;
  EXPECT_TRUE(handle<CategoryRequest>(
      std::string(MaxBodySize - object.size(), ' ') + object + std::string(100, ' '), fits));
  EXPECT_FALSE(fits.WroteHeader());

  // One more space in front moves the closing brace one byte past the limit.
  Recorder over;
  EXPECT_FALSE(
      handle<CategoryRequest>(std::string(MaxBodySize - object.size() + 1, ' ') + object, over));
  expectAnswer(over, {413, std::string(kTooLarge)});
}

// The connection hands out what has arrived, so reads need not line up with the limit: the
// bytes before it still count, whatever read carries them past it.
TEST(HandleBody, TheLimitHoldsToTheByteWhateverTheReadSizes) {
  const std::string object = R"({"title":"Go"})";
  for (std::size_t chunk : {std::size_t{1000}, std::size_t{4095}, std::size_t{65536}}) {
    // The 5000 spaces after the value let a read run across the limit although the value ends at
    // it, one byte before it or 500 bytes before it. Such a read must not be refused as a whole.
    for (std::size_t end : {MaxBodySize, MaxBodySize - 1, MaxBodySize - 500}) {
      Recorder fits;
      http::Request r = NewRequest("POST", "/api/categories");
      r.Body = std::make_shared<CountingBody>(
          std::string(end - object.size(), ' ') + object + std::string(5000, ' '), chunk);
      auto got = HandleBody<CategoryRequest>(fits, r);
      ASSERT_TRUE(got) << "reads of " << chunk << ", value ending at " << end << ": "
                       << fits.Body();
      EXPECT_EQ(got->Title, "Go");
    }
    Recorder over;
    http::Request r = NewRequest("POST", "/api/categories");
    r.Body = std::make_shared<CountingBody>(
        std::string(MaxBodySize - object.size() + 1, ' ') + object, chunk);
    EXPECT_FALSE(HandleBody<CategoryRequest>(over, r));
    expectAnswer(over, {413, std::string(kTooLarge)});
  }
}

TEST(HandleBody, TheLimitHoldsToTheByteForMultiByteText) {
  // {"title":"a漢…漢"} ends exactly at the limit; two chunk boundaries in three fall inside a
  // character.
  std::string text = "a";
  while (text.size() < MaxBodySize - 12) text += "\xE6\xBC\xA2";  // U+6F22
  const std::string object = "{\"title\":\"" + text + "\"}";
  // The key, quotes and braces take 12 bytes around the text. The loop adds 3 bytes at a time and
  // could overshoot by up to two, so this confirms the exact fit that the rest of the test relies
  // on.
  ASSERT_EQ(object.size(), MaxBodySize);

  Recorder fits;
  auto got = handle<CategoryRequest>(object + std::string(100, ' '), fits);
  ASSERT_TRUE(got) << fits.Body();
  // Comparing inside EXPECT_TRUE keeps two texts of nearly MaxBodySize bytes out of a failure
  // message.
  EXPECT_TRUE(got->Title == text);

  Recorder over;
  // The additional "a" makes the object one byte longer than the limit.
  EXPECT_FALSE(handle<CategoryRequest>("{\"title\":\"a" + text + "\"}", over));
  expectAnswer(over, {413, std::string(kTooLarge)});
}

TEST(HandleBody, AnswersMalformedForBadJsonAndWrongTypes) {
  for (std::string_view body : {
           "",
           "{\"title\":",
           "{\"title\":\"Go\",\"category\":-1}",
           "{\"title\":\"Go\",\"category\":\"5\"}",
           "[{\"title\":\"Go\",\"category\":5}]",
           "\"Go\"",
       }) {
    Recorder w;
    EXPECT_FALSE(handle<StackItemRequest>(std::string(body), w)) << body;
    expectAnswer(w, {422, std::string(kMalformed)});
  }
}

TEST(HandleBody, AnswersValidationFailedWithTheFields) {
  Recorder w;
  // The JSON and its types are right, so the body gets past decoding; the 0 then fails "required"
  // because it is the zero value.
  EXPECT_FALSE(handle<StackItemRequest>(R"({"title":"Go","category":0})", w));
  expectAnswer(
      w, {422, "{\"message\":\"validation failed\",\"fields\":{\"category\":\"required\"}}\n"});
}

TEST(HandleBody, NullBodyNamesEveryRequiredFieldInAscendingOrder) {
  Recorder w;
  // A null decodes to a default record, so IsNDA is false and the conditional rules apply too. The
  // fields are sorted by key, not listed in the order of Fields(), which starts with the title.
  EXPECT_FALSE(handle<ProjectRequest>("null", w));
  expectAnswer(w, {422,
                   "{\"message\":\"validation failed\",\"fields\":{"
                   "\"date\":\"required\",\"photos\":\"required_if\","
                   "\"repository\":\"required_if\",\"role\":\"required\","
                   "\"sourceCode\":\"required_if\",\"stack\":\"required\","
                   "\"title\":\"required\",\"type\":\"required\",\"url\":\"required_if\"}}\n"});
}

TEST(ErrorResponse, LeavesOutEmptyFields) {
  EXPECT_EQ(res::Serialize(ToJson(ErrorResponse{.Message = "x<y", .Fields = {}})),
            R"({"message":"x\u003cy"})");
  // The fields go in as b, a and must come out as a, b.
  EXPECT_EQ(
      res::Serialize(ToJson(ErrorResponse{.Message = "m", .Fields = {{"b", "min"}, {"a", "url"}}})),
      R"({"message":"m","fields":{"a":"url","b":"min"}})");
}

TEST(ErrorResponse, TextWriterMatchesTheTree) {
  EXPECT_TRUE(quillon::testing::WritersAgree(ErrorResponse{.Message = "", .Fields = {}}));
  // The entries cover characters that need escaping, a two-byte character, the byte FF, which is
  // never valid in UTF-8, and an empty key with an empty value.
  EXPECT_TRUE(quillon::testing::WritersAgree(
      ErrorResponse{.Message = "validation failed",
                    .Fields = {{"title", "required"}, {"<\"x\">", "caf\xc3\xa9 \xff"}, {"", ""}}}));
}

}  // namespace
}  // namespace quillon::req
