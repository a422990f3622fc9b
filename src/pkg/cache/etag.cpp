#include "pkg/cache/etag.hpp"

#include <openssl/evp.h>

#include <array>

#include "platform/http/conditional.hpp"

namespace quillon::cache {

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
  // Several fields are one list, as if joined by commas.
  std::string list;
  for (const std::string& field : fields) {
    if (!list.empty()) list += ", ";
    list += field;
  }
  return !fields.empty() && http::NoneMatchHits(list, etag);
}

}  // namespace quillon::cache
