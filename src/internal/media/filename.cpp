/*
 * Makes object names from six random bytes written as hex, followed by an extension that is either
 * given or cut from the original name.
 */
#include "internal/media/filename.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "internal/media/folders.hpp"

namespace quillon::media {

std::string Extension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    // A separator ends the scan, so a dot in a folder name is not taken: "a.b/file" gives "".
    if (c == '/' || c == '\\') break;
    if (c == '.') return lowerCase(name.substr(i - 1));
  }
  return "";
}

std::string GenerateFilename(std::string_view original_name, std::string_view force_ext) {
  std::array<unsigned char, 6> bytes{};
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      // `got` is unchanged here, so the same bytes are asked for again.
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("media: failed to generate filename: ") +
                               std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 0x0F];
  }
  name += force_ext.empty() ? Extension(original_name) : std::string(force_ext);
  return name;
}

}  // namespace quillon::media
