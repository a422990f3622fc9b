// The `email` rule: a whole-text address pattern, and a parse as one RFC 5322 addr-spec. The two
// disagree at the edges (the pattern takes a final dot after the domain, inner ".." in a label,
// control characters and nothing at all between quotes; the parse takes any non-ASCII character
// and domain literals), so an address must pass both.
#include <optional>
#include <string>
#include <string_view>

#include "pkg/req/rules.hpp"
#include "pkg/req/utf8.hpp"

namespace quillon::req {

namespace {

using Runes = std::u32string_view;

// Valid UTF-8 as code points; none for ill-formed text.
std::optional<std::u32string> decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t r = NextRune(s, i);
    if (r == kReplacementChar && i - start != 3) return std::nullopt;
    out.push_back(r);
  }
  return out;
}

bool isLetter(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'); }
bool isDigit(char32_t r) { return r >= '0' && r <= '9'; }
// The non-ASCII characters the pattern admits.
bool isWide(char32_t r) {
  return (r >= 0x00A0 && r <= 0xD7FF) || (r >= 0xF900 && r <= 0xFDCF) ||
         (r >= 0xFDF0 && r <= 0xFFEF);
}
bool isAtomPunct(char32_t r) {
  return r < 0x80 && std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(r)) !=
                         std::string_view::npos;
}
bool isWsp(char32_t r) { return r == ' ' || r == '\t'; }

// --- The pattern ---

bool patternAtomChar(char32_t r) {
  return isLetter(r) || isDigit(r) || isWide(r) || isAtomPunct(r);
}

// Control characters other than CR and LF, as old mail allowed them.
bool isObsoleteControl(char32_t r) {
  return (r >= 0x01 && r <= 0x08) || r == 0x0B || r == 0x0C || (r >= 0x0E && r <= 0x1F) ||
         r == 0x7F;
}

bool patternDotAtom(Runes s) {
  if (s.empty()) return false;
  bool after_dot = true;
  for (char32_t r : s) {
    if (r == '.') {
      if (after_dot) return false;
      after_dot = true;
    } else if (patternAtomChar(r)) {
      after_dot = false;
    } else {
      return false;
    }
  }
  return !after_dot;
}

// `s` includes both quotes.
bool patternQuoted(Runes s) {
  const auto plain = [](char32_t r) {
    return (r >= 0x21 && r <= 0x7E && r != '"' && r != '\\') || isWide(r) || isWsp(r) ||
           isObsoleteControl(r);
  };
  const auto escapable = [&](char32_t r) { return plain(r) || r == '"' || r == '\\'; };
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\') {
      if (++i + 1 >= s.size() || !escapable(s[i])) return false;
    } else if (!plain(s[i])) {
      return false;
    }
  }
  return true;
}

bool labelEnd(char32_t r) { return isLetter(r) || isDigit(r) || isWide(r); }
bool lastLabelEnd(char32_t r) { return isLetter(r) || isWide(r); }
bool labelInner(char32_t r) { return labelEnd(r) || r == '-' || r == '.' || r == '~'; }

// Labels followed by dots, then a last label, then an optional final dot. Labels may hold dots
// inside, so this holds when the text (without the final dot) has label characters throughout,
// proper ends, and at least one dot that can close a label and open a last label.
bool patternDomain(Runes d) {
  if (!d.empty() && d.back() == '.') d.remove_suffix(1);
  if (d.size() < 3 || !labelEnd(d.front()) || !lastLabelEnd(d.back())) return false;
  for (char32_t r : d)
    if (!labelInner(r)) return false;
  for (std::size_t k = 1; k + 1 < d.size(); ++k)
    if (d[k] == '.' && labelEnd(d[k - 1]) && lastLabelEnd(d[k + 1])) return true;
  return false;
}

bool matchesPattern(Runes s) {
  std::size_t at;
  if (!s.empty() && s.front() == '"') {
    // The closing quote is the first one not escaped.
    std::size_t close = 1;
    while (close < s.size() && s[close] != '"') close += s[close] == '\\' ? 2 : 1;
    if (close >= s.size()) return false;
    at = close + 1;
    if (at >= s.size() || s[at] != '@' || !patternQuoted(s.substr(0, at))) return false;
  } else {
    at = s.find(U'@');
    if (at == Runes::npos || !patternDotAtom(s.substr(0, at))) return false;
  }
  return patternDomain(s.substr(at + 1));
}

// --- The addr-spec parse (RFC 5322 with RFC 6532's UTF-8): no display name, no angle brackets,
// no comments or folding, one address ---

bool isAtext(char32_t r) { return isLetter(r) || isDigit(r) || isAtomPunct(r) || r >= 0x80; }
bool isVchar(char32_t r) { return (r >= 0x21 && r <= 0x7E) || r >= 0x80; }

class addrSpec {
 public:
  explicit addrSpec(Runes s) : s_(s) {}

  bool Parse() {
    if (!(peek() == '"' ? quotedString() : dotAtom())) return false;
    if (peek() != '@') return false;
    ++i_;
    if (!(peek() == '[' ? domainLiteral() : dotAtom())) return false;
    return i_ == s_.size();
  }

 private:
  char32_t peek() const { return i_ < s_.size() ? s_[i_] : 0; }

  bool atom() {
    const std::size_t start = i_;
    while (i_ < s_.size() && isAtext(s_[i_])) ++i_;
    return i_ > start;
  }

  bool dotAtom() {
    if (!atom()) return false;
    while (peek() == '.') {
      ++i_;
      if (!atom()) return false;
    }
    return true;
  }

  // An address needs something between the quotes.
  bool quotedString() {
    ++i_;
    std::size_t content = 0;
    for (; i_ < s_.size(); ++i_, ++content) {
      const char32_t r = s_[i_];
      if (r == '"') {
        ++i_;
        return content > 0;
      }
      if (r == '\\') {
        if (++i_ >= s_.size() || !(isVchar(s_[i_]) || isWsp(s_[i_]))) return false;
      } else if (!(isVchar(r) || isWsp(r))) {
        return false;
      }
    }
    return false;
  }

  bool domainLiteral() {
    for (++i_; i_ < s_.size(); ++i_) {
      const char32_t r = s_[i_];
      if (r == ']') {
        ++i_;
        return true;
      }
      if (r == '[' || r == '\\' || !(isVchar(r) || isWsp(r))) return false;
    }
    return false;
  }

  Runes s_;
  std::size_t i_ = 0;
};

}  // namespace

bool IsEmail(std::string_view text) {
  const auto runes = decode(text);
  if (!runes) return false;
  return matchesPattern(*runes) && addrSpec(*runes).Parse();
}

}  // namespace quillon::req
