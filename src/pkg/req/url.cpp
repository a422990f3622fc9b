#include <boost/url/parse.hpp>
#include <string>
#include <string_view>

#include "pkg/req/rules.hpp"
#include "platform/ascii.hpp"

namespace quillon::req {

namespace {

// ASCII lower-casing; bytes outside ASCII are percent-encoded, so that an internationalised
// address is judged by its structure like any other.
std::string prepare(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ascii::ToLower(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

bool IsURL(std::string_view text) {
  if (text.empty()) return false;
  const std::string prepared = prepare(text);
  auto parsed = boost::urls::parse_uri(prepared);  // an absolute URI: the scheme is required
  if (!parsed) return false;
  const auto& u = *parsed;
  const std::string_view path = u.encoded_path();
  // Without an authority, a path that does not start with "/" is the opaque part.
  const bool hierarchical = u.has_authority() || (!path.empty() && path.front() == '/');
  if (u.scheme() == "file") return hierarchical && path.size() > 1;
  const bool host = u.has_authority() && (!u.encoded_host().empty() || u.has_port());
  const bool fragment = u.has_fragment() && !u.encoded_fragment().empty();
  const bool opaque = !hierarchical && !path.empty();
  return host || fragment || opaque;
}

}  // namespace quillon::req
