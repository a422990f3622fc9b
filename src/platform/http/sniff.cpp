#include "platform/http/sniff.hpp"

#include <algorithm>

namespace quillon::http {
namespace {

// A minimal stand-in: HTML by its opening tag, text unless a binary byte shows up.

constexpr std::size_t kSniffLen = 512;

bool isWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char p, char c) {
           return p == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
         });
}

}  // namespace

std::string DetectContentType(std::string_view first_bytes) {
  std::string_view data = first_bytes.substr(0, kSniffLen);
  std::string_view rest = data;
  while (!rest.empty() && isWhiteSpace(static_cast<unsigned char>(rest.front())))
    rest.remove_prefix(1);
  if (startsWithFold(rest, "<!doctype html") || startsWithFold(rest, "<html"))
    return "text/html; charset=utf-8";
  if (std::any_of(data.begin(), data.end(),
                  [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); }))
    return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace quillon::http
