// The content sniffer: always one of the types it knows, decided by the first 512 bytes only.
#include "platform/http/sniff.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "common.hpp"

namespace {

const std::set<std::string>& knownTypes() {
  static const std::set<std::string> types = {
      "text/html; charset=utf-8",
      "text/xml; charset=utf-8",
      "text/plain; charset=utf-8",
      "text/plain; charset=utf-16be",
      "text/plain; charset=utf-16le",
      "application/pdf",
      "application/postscript",
      "image/x-icon",
      "image/bmp",
      "image/gif",
      "image/webp",
      "image/png",
      "image/jpeg",
      "audio/aiff",
      "audio/mpeg",
      "application/ogg",
      "audio/midi",
      "video/avi",
      "audio/wave",
      "video/mp4",
      "video/webm",
      "application/vnd.ms-fontobject",
      "font/ttf",
      "font/otf",
      "font/collection",
      "font/woff",
      "font/woff2",
      "application/x-gzip",
      "application/zip",
      "application/x-rar-compressed",
      "application/wasm",
      "application/octet-stream",
  };
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = quillon::fuzz::AsText(data, size);
  const std::string type = quillon::http::DetectContentType(bytes);
  FUZZ_CHECK(!type.empty());
  FUZZ_CHECK(knownTypes().contains(type));
  // Whatever follows the first 512 bytes changes nothing: check the input as given when it is
  // longer, else the input padded to 512 bytes with a tail that would sniff differently.
  std::string longer(bytes);
  if (longer.size() <= 512) {
    longer.resize(512, static_cast<char>(size > 0 ? data[0] : 0));
    longer += std::string("\x89PNG\r\n\x1A\n\x00<html>", 15);
  }
  FUZZ_CHECK(quillon::http::DetectContentType(longer) ==
             quillon::http::DetectContentType(std::string_view(longer).substr(0, 512)));
  return 0;
}
