/*
 * Gives a request its in-memory bodies and the decoding of its path, query and cookies. Query
 * strings and cookie lines are cut into pieces first and checked piece by piece, so a bad piece is
 * dropped and the rest still counts, whereas a bad escape in a path fails the whole call. Path and
 * RawPath work as a pair: SetEscapedPath stores the sent spelling only where re-encoding would
 * lose it, and EscapedPath checks that spelling against Path before using it.
 */
#include "platform/http/request.hpp"

#include <algorithm>
#include <cstring>

#include "platform/ascii.hpp"

namespace quillon::http {
namespace {

class emptyBody final : public BodyReader {
 public:
  Result<std::size_t> Read(std::span<char>) override { return 0; }
};

class stringBody final : public BodyReader {
 public:
  explicit stringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // pos_ never passes data_.size(), so the subtraction cannot wrap; at the end it gives 0, which
    // callers take as the end of the body.
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool Rewind() override {
    // Reading only moves pos_ and leaves data_ whole, so going back to 0 is enough to serve every
    // byte again.
    pos_ = 0;
    return true;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Characters a path keeps unescaped. strchr finds the terminator for c == 0, so NUL is excluded
// by hand.
bool pathKeeps(unsigned char c) {
  return ascii::IsAlnum(c) || (c != 0 && std::strchr("-_.~$&+,/:;=@", c) != nullptr);
}

// Whether `s` is an acceptable escaped path: path characters, sub-delimiters and escapes.
bool validEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    if (c == 0) return false;
    // A "%" passes here without a look at its digits; EscapedPath leaves that check to Unescape.
    if (std::strchr("!$&'()*+,;=:@[]%", c) != nullptr) continue;
    if (!pathKeeps(c)) return false;
  }
  return true;
}

Result<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside `s`: "%4" has size 2, so i + 2 >= 2 fails it before s[i + 2]
      // is read. "%2F" gives 2 * 16 + 15 = 47, a "/".
      if (i + 2 >= s.size() || ascii::HexValue(s[i + 1]) < 0 || ascii::HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return Fail("invalid URL escape \"" + std::string(bad) + "\"");
      }
      out.push_back(static_cast<char>(ascii::HexValue(s[i + 1]) * 16 + ascii::HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool validCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  return true;
}

bool validCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

std::shared_ptr<BodyReader> NoBody() {
  // One instance can serve every caller because emptyBody holds no state.
  static const auto body = std::make_shared<emptyBody>();
  return body;
}

std::shared_ptr<BodyReader> StringBody(std::string data) {
  return std::make_shared<stringBody>(std::move(data));
}

Result<std::string> ReadAll(BodyReader& body) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = body.Read(buf);
    // An error drops what was gathered so far; the caller gets the whole rest or nothing.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return {};
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::vector<std::string> QueryValues::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_)
    if (k == key) out.push_back(v);
  return out;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    // The + 1 steps over the "&"; the last pair has none, so min keeps the prefix within `raw`.
    raw.remove_prefix(std::min(raw.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair.substr(0, pair.find('='));
    std::string_view value =
        key.size() < pair.size() ? pair.substr(key.size() + 1) : std::string_view{};
    // Decoding comes after the split, so "a=1%262" yields the value "1&2" and not two pairs.
    auto k = unescape(key, true);
    auto v = unescape(value, true);
    if (!k || !v) continue;
    out.Add(std::move(*k), std::move(*v));
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    if (pathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s) { return unescape(s, false); }

std::string Request::EscapedPath() const {
  if (!RawPath.empty() && validEncodedPath(RawPath)) {
    auto decoded = Unescape(RawPath);
    // Path is a public field and may have changed since RawPath was set; a stale RawPath no longer
    // decodes to it and is passed over.
    if (decoded && *decoded == Path) return RawPath;
  }
  return EscapePath(Path);
}

Result<void> Request::SetEscapedPath(std::string_view escaped) {
  auto decoded = Unescape(escaped);
  if (!decoded) return std::unexpected(decoded.error());
  Path = std::move(*decoded);
  // "/a%2Fb" decodes to "/a/b", which encodes back as "/a/b", so the sent form must be kept to
  // tell the two apart.
  if (EscapePath(Path) == escaped) {
    RawPath.clear();
  } else {
    RawPath = std::string(escaped);
  }
  return {};
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : PathValues)
    if (k == name) return v;
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : PathValues) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  PathValues.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (auto& [k, v] : ReadCookies(Header))
    if (k == name) return v;
  return std::nullopt;
}

Request Request::WithContext(Context ctx) const {
  Request copy = *this;
  copy.Ctx = std::move(ctx);
  return copy;
}

std::vector<std::pair<std::string, std::string>> ReadCookies(const Headers& header) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::string_view part = rest.substr(0, rest.find(';'));
      rest.remove_prefix(std::min(rest.size(), part.size() + 1));
      part = ascii::TrimOws(part);
      if (part.empty()) continue;
      std::string_view name = part.substr(0, part.find('='));
      // Equal sizes mean no "=" was found. The cut is at the first one, so "a=b=c" gives "a" and
      // "b=c".
      if (name.size() == part.size()) continue;
      std::string_view value = part.substr(name.size() + 1);
      if (!validCookieName(name)) continue;
      // The size test keeps a lone quote from counting as both ends. The outer quotes go before
      // the byte check, which refuses any quote still left inside.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (!std::all_of(value.begin(), value.end(),
                       [](char c) { return validCookieValueByte(static_cast<unsigned char>(c)); }))
        continue;
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

}  // namespace quillon::http
