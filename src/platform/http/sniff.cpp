#include "platform/http/sniff.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillon::http {
namespace {

using namespace std::string_view_literals;

// Only the head of a body decides; more bytes would cost time without changing the rules.
constexpr std::size_t kSniffLen = 512;

enum class Match : std::uint8_t {
  kHtmlTag,  // pattern upper-cased, letters fold, a space or '>' must follow
  kMasked,   // data[at + i] & mask[i] == pattern[i]; an empty mask means every bit counts
  kMp4,      // an "ftyp" box naming an "mp4" brand
  kWebm,     // an EBML header whose DocType is "webm"
};

struct Rule {
  Match match;
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
  bool after_space = false;  // matched after the leading white space instead of at offset 0
  std::size_t at = 0;
};

constexpr Rule html(std::string_view tag) {
  return {Match::kHtmlTag, tag, {}, "text/html; charset=utf-8", true};
}
constexpr Rule exact(std::string_view pattern, std::string_view type) {
  return {Match::kMasked, pattern, {}, type};
}
constexpr Rule masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {Match::kMasked, pattern, mask, type};
}

// First match wins, so the order is part of the meaning.
constexpr std::array kRules{
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    Rule{Match::kMasked, "<?xml"sv, {}, "text/xml; charset=utf-8", true},
    exact("%PDF-"sv, "application/pdf"),
    exact("%!PS-Adobe-"sv, "application/postscript"),
    // A byte-order mark counts only in a head of four bytes or more.
    masked("\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, "text/plain; charset=utf-8"),
    exact("\0\0\x01\0"sv, "image/x-icon"),
    exact("\0\0\x02\0"sv, "image/x-icon"),
    exact("BM"sv, "image/bmp"),
    exact("GIF87a"sv, "image/gif"),
    exact("GIF89a"sv, "image/gif"),
    masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"),
    exact("\x89PNG\r\n\x1A\n"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    exact("ID3"sv, "audio/mpeg"),
    exact("OggS\0"sv, "application/ogg"),
    exact("MThd\0\0\0\x06"sv, "audio/midi"),
    masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    Rule{Match::kMp4, {}, {}, "video/mp4"},
    Rule{Match::kWebm, {}, {}, "video/webm"},
    Rule{Match::kMasked, "LP"sv, {}, "application/vnd.ms-fontobject", false, 34},
    exact("\0\x01\0\0"sv, "font/ttf"),
    exact("OTTO"sv, "font/otf"),
    exact("ttcf"sv, "font/collection"),
    exact("wOFF"sv, "font/woff"),
    exact("wOF2"sv, "font/woff2"),
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"),
    exact("\0asm"sv, "application/wasm"),
};

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool isWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() <= tag.size()) return false;  // the terminating byte is part of the pattern
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char p = byteAt(tag, i);
    unsigned char c = byteAt(data, i);
    if (p >= 'A' && p <= 'Z') c &= 0xDF;  // folds only ASCII letters onto upper case
    if (c != p) return false;
  }
  unsigned char end = byteAt(data, tag.size());
  return end == ' ' || end == '>';
}

bool matchesMasked(std::string_view data, const Rule& rule) {
  if (data.size() < rule.at || data.size() - rule.at < rule.pattern.size()) return false;
  for (std::size_t i = 0; i < rule.pattern.size(); ++i) {
    unsigned char c = byteAt(data, rule.at + i);
    if (!rule.mask.empty()) c &= byteAt(rule.mask, i);
    if (c != byteAt(rule.pattern, i)) return false;
  }
  return true;
}

std::uint32_t bigEndian32(std::string_view s) {
  return (std::uint32_t{byteAt(s, 0)} << 24) | (std::uint32_t{byteAt(s, 1)} << 16) |
         (std::uint32_t{byteAt(s, 2)} << 8) | std::uint32_t{byteAt(s, 3)};
}

// The box must fit in the data: a size beyond it means the brands cannot all be seen.
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box_size = bigEndian32(data);
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp"sv) return false;
  if (data.substr(8, 3) == "mp4"sv) return true;  // major brand; bytes 12..15 are its version
  for (std::size_t i = 16; i < box_size; i += 4)  // compatible brands
    if (data.substr(i, 3) == "mp4"sv) return true;
  return false;
}

// Length in bytes of the EBML variable-size integer starting at `index`.
std::size_t vintSize(std::string_view data, std::size_t index) {
  unsigned mask = 0x80;
  std::size_t size = 1;
  while (size < 8 && size < data.size() && (byteAt(data, index) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// Looks for the DocType element (42 82) in the EBML header and checks that it says "webm".
bool matchesWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (std::size_t i = 4; i + 1 < data.size() && i < 38; ++i) {
    if (byteAt(data, i) != 0x42 || byteAt(data, i + 1) != 0x82) continue;
    i += 2;
    if (i >= data.size()) return false;
    i += vintSize(data, i);
    if (i >= data.size() - 4) return false;
    std::size_t at = i;
    while (at < data.size() && byteAt(data, at) == 0) ++at;  // the value may be zero-padded
    if (data.substr(at, 4) == "webm"sv) return true;
  }
  return false;
}

bool matches(std::string_view data, std::string_view after_space, const Rule& rule) {
  std::string_view from = rule.after_space ? after_space : data;
  switch (rule.match) {
    case Match::kHtmlTag:
      return matchesHtmlTag(from, rule.pattern);
    case Match::kMasked:
      return matchesMasked(from, rule);
    case Match::kMp4:
      return matchesMp4(from);
    case Match::kWebm:
      return matchesWebm(from);
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view first_bytes) {
  std::string_view data = first_bytes.substr(0, kSniffLen);
  std::size_t space = 0;
  while (space < data.size() && isWhiteSpace(byteAt(data, space))) ++space;
  std::string_view after_space = data.substr(space);

  for (const Rule& rule : kRules)
    if (matches(data, after_space, rule)) return std::string(rule.type);
  for (std::size_t i = 0; i < after_space.size(); ++i)
    if (isBinaryByte(byteAt(after_space, i))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace quillon::http
