/*
 * Turns boost::json trees and single values into compact JSON text, and sends such text or a fixed
 * error as an HTTP answer. The AppendJson overloads and Serialize end in the same file-local
 * helpers, so a string or number reads the same whether it comes from a tree or straight from a
 * value. A tree is walked by append, which calls itself for nested arrays and objects. WriteJson
 * serializes first and then hands the text to WriteJsonText, so the whole body exists before the
 * status is written. The helpers only add to the caller's string and share nothing but constant
 * tables.
 */
#include "pkg/res/res.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "pkg/db/db.hpp"
#include "platform/utf8.hpp"

namespace quillon::res {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char text[6] = {'\\',
                        'u',
                        kHex[(code >> 12) & 0xF],
                        kHex[(code >> 8) & 0xF],
                        kHex[(code >> 4) & 0xF],
                        kHex[code & 0xF]};
  // The array has no terminating NUL, so the length must be passed.
  out.append(text, sizeof text);
}

// What a byte asks of the string writer. Bytes of class kCopy go out as they are, in runs.
enum ByteClass : unsigned char {
  // Must stay the zero value: kByteClass leaves ordinary ASCII at its zero initialisation.
  kCopy,
  kShortEscape,  // a backslash and the letter in kShortLetter
  kHexEscape,    // \u00XX: other control characters and the HTML-sensitive <, > and &
  kMultiByte,    // not ASCII: checked as UTF-8
};

// Order matters: '\n' is first marked kHexEscape with the other controls, then overwritten with
// kShortEscape.
constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> t{};
  for (unsigned c = 0; c < 0x20; ++c) t[c] = kHexEscape;
  for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) t[c] = kShortEscape;
  for (unsigned char c : {'<', '>', '&'}) t[c] = kHexEscape;
  for (unsigned c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}();

// Read only for bytes of class kShortEscape, so a byte given that class needs its letter here too;
// otherwise a NUL would follow the backslash.
constexpr std::array<char, 128> kShortLetter = [] {
  std::array<char, 128> t{};
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// U+2028 and U+2029 end lines in JavaScript source.
bool isLineSeparator(const unsigned char* p) {
  // The two are E2 80 A8 and E2 80 A9; the mask drops the last bit, in which they differ. Three
  // bytes must be readable at p, which the caller ensures by testing n == 3 first.
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
}

void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = begin + s.size();
  const auto* run = begin;  // start of the bytes not yet written, all of class kCopy
  const auto* p = begin;
  while (p != end) {
    const ByteClass cls = kByteClass[*p];
    if (cls == kCopy) {
      ++p;
      continue;
    }
    std::size_t n = 0;
    if (cls == kMultiByte) {
      n = utf8::Decode(s, static_cast<std::size_t>(p - begin)).size;
      if (n != 0 && !(n == 3 && isLineSeparator(p))) {
        p += n;  // well-formed: stays in the run
        continue;
      }
    }
    // Flushes what precedes the byte to be escaped; the run is empty when two escapes are
    // adjacent.
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    switch (cls) {
      case kShortEscape: {
        const char pair[2] = {'\\', kShortLetter[*p]};
        out.append(pair, 2);
        ++p;
        break;
      }
      case kHexEscape:
        appendUnicodeEscape(out, *p);
        ++p;
        break;
      // Only kMultiByte gets here, with n either 0 for malformed input or 3 for a line separator.
      default:
        if (n == 0) {
          out += "\\ufffd";  // one per byte of invalid UTF-8
          ++p;
        } else {
          appendUnicodeEscape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
          p += 3;
        }
        break;
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out += '"';
}

template <class Int>
void appendInteger(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Shortest text that reads back as the same double: plain digits for magnitudes in [1e-6, 1e21),
// exponent form outside, with the exponent's leading zeros dropped ("1e-07" becomes "1e-7").
void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const double mag = std::fabs(d);
  // Zero is tested on its own because it lies below 1e-6 and would otherwise take the exponent
  // form.
  const bool fixed = mag == 0 || (mag >= 1e-6 && mag < 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (fixed) {
    out += text;
    return;
  }
  const auto e = text.find('e');
  // Scientific output has a sign after the 'e' even when positive: 1e21 gives "1e+21", split into
  // "1e+" and "21".
  out += text.substr(0, e + 2);  // mantissa, 'e' and the sign
  std::string_view exponent = text.substr(e + 2);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

// Recursion goes as deep as the value is nested, so stack use grows with depth.
void append(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      appendInteger(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      // Kept apart from int64 so that values above the signed maximum print correctly.
      appendInteger(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      appendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      appendString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        append(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        // Keys get the same escaping as string values.
        appendString(out, member.key());
        out += ':';
        append(out, member.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

boost::json::value ToJson(const Timestamp& t) { return boost::json::value(t.RFC3339()); }

void AppendJson(std::string& out, const boost::json::value& v) { append(out, v); }
void AppendJson(std::string& out, std::string_view s) { appendString(out, s); }
void AppendJson(std::string& out, bool b) { out += b ? "true" : "false"; }
void AppendJson(std::string& out, double d) { appendDouble(out, d); }
void AppendJson(std::string& out, std::int64_t v) { appendInteger(out, v); }
void AppendJson(std::string& out, std::uint64_t v) { appendInteger(out, v); }
void AppendJson(std::string& out, const Timestamp& t) { appendString(out, t.RFC3339()); }

std::string Serialize(const boost::json::value& v) {
  std::string out;
  out.reserve(256);
  append(out, v);
  return out;
}

// Takes the text by value, so the line feed goes onto its own string. The header is set before the
// status because headers cannot change once they are sent.
void WriteJsonText(http::ResponseWriter& w, std::string text, int statusCode) {
  text += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(statusCode);
  (void)w.Write(text);
}

void WriteJson(http::ResponseWriter& w, const boost::json::value& v, int statusCode) {
  WriteJsonText(w, Serialize(v), statusCode);
}

// Lets a caller map its own not-found error to 404; anything else falls through to the database
// check below.
void WriteServiceError(http::ResponseWriter& w, const Error& err, const Error& msg) {
  if (Is(err, msg)) {
    http::WriteError(w, "Not Found", 404);
    return;
  }
  WriteServiceError(w, err);
}

// The answer carries fixed text only; err is neither sent nor logged here.
void WriteServiceError(http::ResponseWriter& w, const Error& err) {
  if (Is(err, db::ErrRecordNotFound)) {
    http::WriteError(w, "Not Found", 404);
    return;
  }
  http::WriteError(w, "Internal Server Error", 500);
}

}  // namespace quillon::res
