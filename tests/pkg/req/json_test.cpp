#include "pkg/req/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "body.hpp"

namespace quillon::req {
namespace {

using testing::CountingBody;

// Hands out `data` in reads as large as asked, except that no read runs past `split`: the
// parser then gets a piece that ends at `split` and a full one that starts there.
class SplitBody : public http::BodyReader {
 public:
  SplitBody(std::string data, std::size_t split) : data_(std::move(data)), split_(split) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - read_);
    if (read_ < split_) n = std::min(n, split_ - read_);
    std::memcpy(buf.data(), data_.data() + read_, n);
    read_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t split_;
  std::size_t read_ = 0;
};

Result<JsonNode> readAll(http::BodyReader& body) {
  return ReadJson(body, [](std::string_view) { return true; });
}

std::string repeat(std::string_view s, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

// The one member of a top-level object, as (key, string value or number literal).
std::pair<std::string, std::string> onlyMember(const JsonNode& node) {
  const auto* object = std::get_if<JsonNode::Object>(&node.value);
  if (object == nullptr || object->size() != 1) return {"<not one member>", ""};
  const auto& [key, value] = object->front();
  if (const auto* s = std::get_if<std::string>(&value.value)) return {key, *s};
  if (const auto* n = std::get_if<JsonNode::Number>(&value.value)) return {key, n->literal};
  return {key, "<" + std::string(value.KindName()) + ">"};
}

// Prose that is mostly multi-byte: CJK, kana, emoji, curly quotes, dashes and an accent.
const std::string kProse =
    "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\x8B\xE3\x81\xAA \xE2\x80\x94 \xE2\x80\x9C"
    "quoted\xE2\x80\x9D \xE2\x80\x98single\xE2\x80\x99 \xE2\x80\x93 \xF0\x9F\x98\x80"
    "\xF0\x9F\x8E\x89 caf\xC3\xA9\xE2\x80\xA6 ";

TEST(ReadJson, KeepsAKeyOfFiveThousandThreeByteCharacters) {
  const std::string key = repeat("\xE6\xBC\xA2", 5000);  // U+6F22
  const std::string body = "{\"" + key + "\":1}";
  // As one write arrives: whole, and in the sizes a socket read may hand over.
  for (std::size_t chunk : {body.size(), std::size_t{4096}, std::size_t{1460}}) {
    CountingBody reader(body, chunk);
    auto got = readAll(reader);
    ASSERT_TRUE(got) << chunk << ": " << got.error().Message();
    const auto [k, v] = onlyMember(*got);
    EXPECT_EQ(k.size(), key.size()) << chunk;
    EXPECT_TRUE(k == key) << chunk;
    EXPECT_EQ(v, "1") << chunk;
  }
}

// Text whose encoding in the body is `json` and whose decoded bytes are `text`.
struct Probe {
  std::string_view name, json, text;
};

class ReadJsonSplitTest : public ::testing::TestWithParam<Probe> {};

// The probe starts 6 bytes before a multiple of 4096 and is followed by more than a piece of
// plain text, so that the parser stops inside it and resumes with a full piece. Every split from
// 8 bytes before to 8 bytes after the boundary is tried, in a key and in a value.
TEST_P(ReadJsonSplitTest, DecodesTextSplitAtEveryOffsetAroundAPieceBoundary) {
  const Probe& probe = GetParam();
  const std::string tail = repeat(kProse, 9000 / kProse.size() + 1);
  for (bool in_key : {false, true}) {
    const std::string head = in_key ? "{\"" : "{\"description\":\"";
    const std::string close = in_key ? "\":0}" : "\"}";
    for (std::size_t boundary : {4096, 8192, 12288}) {
      const std::string filler(boundary - 6 - head.size(), 'a');
      const std::string body = head + filler + std::string(probe.json) + tail + close;
      const std::string want = filler + std::string(probe.text) + tail;
      for (std::size_t split = boundary - 8; split <= boundary + 8; ++split) {
        SplitBody reader(body, split);
        auto got = readAll(reader);
        ASSERT_TRUE(got) << "split " << split << ": " << got.error().Message();
        const auto [k, v] = onlyMember(*got);
        const std::string& text = in_key ? k : v;
        ASSERT_EQ(text.size(), want.size()) << (in_key ? "key" : "value") << ", split " << split;
        ASSERT_TRUE(text == want) << (in_key ? "key" : "value") << ", split " << split;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Req, ReadJsonSplitTest,
    ::testing::Values(Probe{"TwoByteSequence", "\xC3\xA9", "\xC3\xA9"},
                      Probe{"ThreeByteSequence", "\xE6\xBC\xA2", "\xE6\xBC\xA2"},
                      Probe{"FourByteSequence", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                      Probe{"EscapedQuote", R"(\")", "\""},
                      Probe{"UnicodeEscape", R"(\u6f22)", "\xE6\xBC\xA2"},
                      Probe{"SurrogatePairEscape", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ReadJson, KeepsLongMultiByteTextByteForByteWhateverTheReads) {
  // About 24 KiB of prose, a group of escapes every 8 KiB or so: between them the text runs raw
  // for more than a piece, as an editor's long description does.
  std::string json, want;
  for (int i = 0; json.size() < 24 * 1024; ++i) {
    const std::string raw = repeat(kProse, 130) + std::string(static_cast<std::size_t>(i), 'x');
    json += raw + R"(\u00e9\u2014\ud83d\ude80\"\n)";
    want += raw + "\xC3\xA9\xE2\x80\x94\xF0\x9F\x9A\x80\"\n";
  }
  const std::string body = "{\"description\":\"" + json + "\"}";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{4093},
                            std::size_t{4096}, std::size_t{4099}, body.size()}) {
    CountingBody reader(body, chunk);
    auto got = readAll(reader);
    ASSERT_TRUE(got) << chunk << ": " << got.error().Message();
    const auto [k, v] = onlyMember(*got);
    EXPECT_EQ(k, "description");
    ASSERT_EQ(v.size(), want.size()) << chunk;
    EXPECT_TRUE(v == want) << chunk;
  }
}

}  // namespace
}  // namespace quillon::req
