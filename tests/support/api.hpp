// Calls the end-to-end tests make through the public API: an administrator's token and
// multipart upload bodies.
#pragma once

#include <boost/json.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/http_client.hpp"
#include "support/pg.hpp"

namespace quillon::testing {

// Registers `email`, grants it ADMIN in the database and signs in again for a token that
// carries the right.
inline std::string AdminToken(int port, const TestDatabase& db,
                              const std::string& email = "admin@example.test") {
  const std::string creds = R"({"email":")" + email + R"(","password":"correct horse"})";
  const std::vector<std::pair<std::string, std::string>> json = {
      {"Content-Type", "application/json"}};
  auto reg = Do(port, "POST", "/api/auth/register", json, creds);
  if (!reg || reg->Status != 201) throw std::runtime_error("register failed");
  db.Apply("UPDATE users SET roles = '{USER,ADMIN}' WHERE email = '" + email + "'");
  auto login = Do(port, "POST", "/api/auth/login", json, creds);
  if (!login || login->Status != 200) throw std::runtime_error("login failed");
  return std::string(boost::json::parse(login->Body).at("accessToken").as_string());
}

inline const std::string kBoundary = "quillon-test-boundary";
inline const std::string kMultipartType = "multipart/form-data; boundary=" + kBoundary;

// One part of field "file"; a body is parts followed by MultipartEnd().
inline std::string FilePart(const std::string& name, const std::string& type,
                            const std::string& data) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
}
inline std::string MultipartEnd() { return "--" + kBoundary + "--\r\n"; }

// A small real PNG, made by ffmpeg.
inline std::string MakePng() {
  FILE* p = ::popen(
      "ffmpeg -v error -f lavfi -i color=red:s=16x16 -frames:v 1 -f image2pipe -vcodec png - "
      "2>/dev/null",
      "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Bytes that sniff as WebP: the RIFF header and `payload` filler bytes. Stored as sent, since
// WebP is never converted.
inline std::string MakeWebp(std::size_t payload = 32) {
  return std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(payload, 'w');
}

// Bytes that sniff as a ZIP archive, `size` long, the same for the same size.
inline std::string MakeZip(std::size_t size) {
  std::string zip = "PK\x03\x04";
  zip.reserve(size);
  std::uint32_t x = 2463534242u;
  while (zip.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    zip.push_back(static_cast<char>(x));
  }
  return zip;
}

}  // namespace quillon::testing
