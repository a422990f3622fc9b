#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "config/dotenv.hpp"
#include "platform/ascii.hpp"

namespace quillon::config {
namespace {

constexpr std::string_view kEnvFile = ".env";
constexpr std::array<std::string_view, 4> required = {"DSN", "JWT_SECRET", "PORT", "CLIENT_URL"};

// "open .env: no such file or directory": the operation, the file and the system's text.
Error osError(std::string_view op, int err) {
  return Error(std::string(op) + " " + std::string(kEnvFile) + ": " +
               ascii::LowerFirst(std::strerror(err)));
}

Result<std::string> readEnvFile() {
  int fd = ::open(std::string(kEnvFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open", errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(osError("read", err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Tops up the environment: names already present keep their value, even an empty one.
Result<void> loadEnvFile() {
  auto text = readEnvFile();
  if (!text) return std::unexpected(text.error());
  auto pairs = ParseDotenv(*text);
  if (!pairs) return std::unexpected(pairs.error());
  std::unordered_map<std::string, std::string> last;  // a later line for a name wins
  for (auto& [name, value] : *pairs) last[name] = value;
  for (const auto& [name, value] : last) {
    if (std::getenv(name.c_str()) != nullptr) continue;
    if (::setenv(name.c_str(), value.c_str(), 0) != 0)
      return Fail("setenv " + name + ": " + std::strerror(errno));
  }
  return {};
}

std::string getEnv(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? std::string() : std::string(v);
}

std::string getEnvDefault(const char* key, std::string fallback) {
  std::string v = getEnv(key);
  return v.empty() ? fallback : v;
}

bool parseBool(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

bool isBlankText(std::string_view v) { return ascii::Trim(v, ascii::kSpace).empty(); }

// FFMPEG_MEMORY_MB: a whole number of MiB, 0 for no bound; unset or empty keeps the default.
Result<void> readConvertMemory(MediaConfig& media) {
  const std::string text = getEnv("FFMPEG_MEMORY_MB");
  if (text.empty()) return {};
  std::uint64_t mb = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mb);
  if (ec != std::errc{} || end != text.data() + text.size() ||
      mb > (std::numeric_limits<std::uint64_t>::max() >> 20))
    return Fail("config: FFMPEG_MEMORY_MB must be a whole number of MiB (0 for no bound), not \"" +
                text + "\"");
  media.ConvertMemory = mb << 20;
  return {};
}

}  // namespace

Result<Config> Load() {
  if (auto loaded = loadEnvFile(); !loaded)
    return Fail("config: cannot load .env: " + loaded.error().Message());

  std::string missing;
  for (std::string_view name : required) {
    if (!isBlankText(getEnv(std::string(name).c_str()))) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) return Fail("config: missing required variables in .env: " + missing);

  Config conf;
  conf.Db.Dsn = getEnv("DSN");
  conf.Auth.Secret = getEnv("JWT_SECRET");
  conf.Auth.SecureCookies = parseBool(getEnv("SECURE_COOKIES"));
  conf.Network.Port = getEnv("PORT");
  conf.Network.ClientUrl = getEnv("CLIENT_URL");
  conf.Storage.Endpoint = getEnv("MINIO_ENDPOINT");
  conf.Storage.AccessKey = getEnv("MINIO_ROOT_USER");
  conf.Storage.SecretKey = getEnv("MINIO_ROOT_PASSWORD");
  conf.Storage.Bucket = getEnvDefault("MINIO_BUCKET", "tessarine");
  conf.Storage.UseSSL = parseBool(getEnv("MINIO_USE_SSL"));
  if (auto media = readConvertMemory(conf.Media); !media) return std::unexpected(media.error());
  return conf;
}

const Config& LoadConfig() {
  static const Result<Config> loaded = Load();
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
    std::exit(2);
  }
  return *loaded;
}

}  // namespace quillon::config
