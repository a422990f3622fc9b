#include "pkg/password/password.hpp"

#include <crypt.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

namespace quillon::password {
namespace {

constexpr std::size_t kMaxBytes = 72;
constexpr unsigned long kCost = 10;
constexpr std::size_t kHashLength = 60;

Error systemError(std::string_view what, int errnum) {
  return Error("bcrypt: " + std::string(what) + ": " +
               std::error_code(errnum, std::generic_category()).message());
}

// The kernel's CSPRNG; a short read only happens on interruption, so it is simply continued.
Result<std::array<char, 16>> randomSalt() {
  std::array<char, 16> salt{};
  std::size_t got = 0;
  while (got < salt.size()) {
    const ssize_t n = getrandom(salt.data() + got, salt.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("reading random bytes", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return salt;
}

// crypt_rn's work area is 32 KiB: on the heap, so request threads with small stacks are safe.
// Value-initialised, as libxcrypt asks of a fresh area.
std::unique_ptr<crypt_data> newWorkArea() { return std::make_unique<crypt_data>(); }

bool isBcryptHash(std::string_view h) {
  return h.size() == kHashLength &&
         (h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$"));
}

// Takes the same time for every pair of equal-length texts.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<std::string> Encode(std::string_view p) {
  if (p.size() > kMaxBytes) return Fail("bcrypt: password length exceeds 72 bytes");
  if (p.find('\0') != std::string_view::npos) return Fail("bcrypt: password contains a NUL byte");

  auto salt = randomSalt();
  if (!salt) return std::unexpected(salt.error());
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2a$", kCost, salt->data(), static_cast<int>(salt->size()), setting.data(),
                       static_cast<int>(setting.size())) == nullptr)
    return std::unexpected(systemError("making the salt", errno));

  const std::string phrase(p);  // crypt_rn wants a NUL-terminated text
  auto area = newWorkArea();
  const char* hash =
      crypt_rn(phrase.c_str(), setting.data(), area.get(), static_cast<int>(sizeof(crypt_data)));
  if (hash == nullptr) return std::unexpected(systemError("hashing", errno));
  return std::string(hash);
}

bool Validate(std::string_view userPassword, std::string_view bodyPassword) {
  // Encode never hashes a password holding a NUL, and bcrypt would read only up to it.
  if (!isBcryptHash(userPassword) || bodyPassword.find('\0') != std::string_view::npos)
    return false;
  const std::string phrase(bodyPassword);
  const std::string setting(userPassword);
  auto area = newWorkArea();
  const char* hash =
      crypt_rn(phrase.c_str(), setting.c_str(), area.get(), static_cast<int>(sizeof(crypt_data)));
  return hash != nullptr && constantTimeEqual(hash, userPassword);
}

}  // namespace quillon::password
