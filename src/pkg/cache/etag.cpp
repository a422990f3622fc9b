#include "pkg/cache/etag.hpp"

#include <openssl/evp.h>

#include <array>

#include "platform/ascii.hpp"

namespace quillon::cache {
namespace {

// The opaque part of a tag, its quotes included, without a weakness prefix.
std::string_view opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// A byte allowed inside an entity tag's quotes.
bool isTagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7f); }

}  // namespace

std::string ETagOf(std::string_view content_type, std::string_view body) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // The type is part of the representation; the line feed keeps type and body apart.
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, content_type.data(), content_type.size());
  EVP_DigestUpdate(ctx, "\n", 1);
  EVP_DigestUpdate(ctx, body.data(), body.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  out += '"';
  return out;
}

bool NoneMatch(const std::vector<std::string>& fields, std::string_view etag) {
  const std::string_view want = opaque(etag);
  for (std::string_view rest : fields) {
    for (;;) {
      while (!rest.empty() && (ascii::IsOws(rest.front()) || rest.front() == ','))
        rest.remove_prefix(1);
      if (rest.empty()) break;
      if (rest.front() == '*') {
        if (rest.size() == 1 || ascii::IsOws(rest[1]) || rest[1] == ',') return true;
        break;
      }
      std::size_t at = rest.starts_with("W/") ? 2 : 0;
      if (at >= rest.size() || rest[at] != '"') break;
      std::size_t end = at + 1;
      while (end < rest.size() && isTagChar(static_cast<unsigned char>(rest[end]))) ++end;
      if (end >= rest.size() || rest[end] != '"') break;
      if (opaque(rest.substr(0, end + 1)) == want) return true;
      rest.remove_prefix(end + 1);
    }
  }
  return false;
}

}  // namespace quillon::cache
