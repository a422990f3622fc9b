#include "config/dotenv.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <unordered_map>

#include "platform/ascii.hpp"

namespace quillon::config {
namespace {

// White space within a line; the line feed ends statements and is never skipped as blank.
constexpr std::string_view kBlank = " \t\r\v\f";
bool isBlank(char c) { return kBlank.find(c) != std::string_view::npos; }

bool isNameChar(char c) { return ascii::IsAlnum(c) || c == '_' || c == '.' || isBlank(c); }

constexpr std::size_t kMaxValueBytes = 1 << 20;

// Names that references may use: upper-case letters, digits and "_".
bool isRefChar(char c) { return ascii::IsUpper(c) || ascii::IsDigit(c) || c == '_'; }

// The whole UTF-8 sequence that starts at `at`, so a bad non-ASCII character is quoted whole.
std::string_view charAt(std::string_view s, std::size_t at) {
  auto lead = static_cast<unsigned char>(s[at]);
  std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return s.substr(at, len);
}

std::string normalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(normalizeLineEnds(text)) {}

  Result<EnvPairs> Run() {
    while (pos_ < text_.size()) {
      std::size_t eol = lineEnd(pos_);
      std::size_t start = pos_;
      while (start < eol && isBlank(text_[start])) ++start;
      if (start == eol || text_[start] == '#') {
        pos_ = eol + 1;
        continue;
      }
      if (auto done = statement(start, eol); !done) return std::unexpected(done.error());
    }
    return std::move(pairs_);
  }

 private:
  std::size_t lineEnd(std::size_t from) const {
    std::size_t eol = text_.find('\n', from);
    return eol == std::string::npos ? text_.size() : eol;
  }

  // One "NAME=value" statement beginning at `start`; leaves pos_ after the line it ends on.
  Result<void> statement(std::size_t start, std::size_t eol) {
    std::string_view line(text_.data() + start, eol - start);
    if (line.starts_with("export") && line.size() > 6 && isBlank(line[6])) {
      line.remove_prefix(6);
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    }

    std::size_t sep = 0;
    while (sep < line.size() && line[sep] != '=' && line[sep] != ':') {
      if (!isNameChar(line[sep]))
        return Fail(fmt::format("unexpected character {:?} in variable name near {:?}",
                                charAt(line, sep), line));
      ++sep;
    }
    // The format leaves these open; setenv could not take them either.
    if (sep == line.size())
      return Fail(fmt::format("missing \"=\" after variable name near {:?}", line));
    std::string_view name = ascii::Trim(line.substr(0, sep), kBlank);
    if (name.empty()) return Fail(fmt::format("missing variable name near {:?}", line));

    std::size_t v = static_cast<std::size_t>(line.data() - text_.data()) + sep + 1;
    while (v < eol && isBlank(text_[v])) ++v;

    std::string value;
    if (v < eol && (text_[v] == '\'' || text_[v] == '"')) {
      char quote = text_[v];
      std::size_t close = v + 1;
      while (close < text_.size() && !(text_[close] == quote && text_[close - 1] != '\\')) ++close;
      if (close >= text_.size())
        return Fail("unterminated quoted value " + text_.substr(v, eol - v));
      std::string_view raw(text_.data() + v + 1, close - v - 1);
      value = quote == '\'' ? std::string(raw) : expand(raw, true);
      // Whatever follows the closing quote on its line is not part of the value.
      pos_ = lineEnd(close) + 1;
    } else {
      std::string_view raw(text_.data() + v, eol - v);
      for (std::size_t i = raw.size(); i-- > 1;) {
        if (raw[i] == '#' && isBlank(raw[i - 1])) {
          raw = raw.substr(0, i);
          break;
        }
      }
      value = expand(ascii::Trim(raw, kBlank), false);
      pos_ = eol + 1;
    }

    if (overflow_)
      return Fail(fmt::format("value of {} is longer than {} bytes once references are expanded",
                              name, kMaxValueBytes));
    known_[std::string(name)] = value;
    pairs_.emplace_back(std::string(name), std::move(value));
    return {};
  }

  // Replaces references with earlier values; in double quotes also resolves the escapes.
  std::string expand(std::string_view raw, bool double_quoted) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
      char c = raw[i];
      if (c == '\\' && i + 1 < raw.size()) {
        char next = raw[i + 1];
        if (next == '$') {
          out.push_back('$');
          i += 2;
        } else if (double_quoted) {
          out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
          i += 2;
        } else {
          out.push_back(c);
          ++i;
        }
        continue;
      }
      if (c == '$') {
        if (auto used = reference(raw.substr(i), out); used > 0) {
          i += used;
          continue;
        }
      }
      out.push_back(c);
      ++i;
    }
    return out;
  }

  // Appends the value of the reference at the start of `s` ("$NAME" or "${NAME}") and returns
  // its length, or returns 0 when `s` starts with no reference.
  std::size_t reference(std::string_view s, std::string& out) {
    bool braced = s.size() > 1 && s[1] == '{';
    std::size_t from = braced ? 2 : 1;
    std::size_t to = from;
    while (to < s.size() && isRefChar(s[to])) ++to;
    if (to == from) return 0;
    if (braced && (to == s.size() || s[to] != '}')) return 0;
    if (auto it = known_.find(std::string(s.substr(from, to - from))); it != known_.end()) {
      // Each line may double a value ("A=$A$A"), so a few dozen lines could ask for gigabytes.
      if (out.size() + it->second.size() > kMaxValueBytes)
        overflow_ = true;
      else
        out += it->second;
    }
    return braced ? to + 1 : to;
  }

  std::string text_;
  std::size_t pos_ = 0;
  EnvPairs pairs_;
  std::unordered_map<std::string, std::string> known_;
  bool overflow_ = false;  // a reference would pass kMaxValueBytes; the statement fails
};

}  // namespace

Result<EnvPairs> ParseDotenv(std::string_view text) { return Parser(text).Run(); }

}  // namespace quillon::config
