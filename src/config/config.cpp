#include "config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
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
#include "platform/ip.hpp"
#include "platform/log.hpp"

namespace quillon::config {
namespace {

constexpr std::string_view kEnvFile = ".env";
constexpr std::array<std::string_view, 4> required = {"DSN", "JWT_SECRET", "PORT", "CLIENT_URL"};

// The placeholder that .env.example ships with: whoever has read that file could sign tokens,
// an administrator's included, with a copied example left as it is.
constexpr std::string_view kExampleSecret = "replace-with-a-long-random-secret";
// As many bytes as the HMAC-SHA256 key is long; a shorter secret may be guessed offline from
// any one token.
constexpr std::size_t kMinSecretBytes = 32;
constexpr std::string_view kMakeSecret = "for example the output of: openssl rand -hex 32";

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

// A whole decimal number from `least` up, or `fallback` when the variable is unset or empty.
Result<int> parseCount(const char* key, int fallback, int least) {
  const std::string v = getEnv(key);
  if (v.empty()) return fallback;
  int n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < least)
    return Fail(
        fmt::format("config: {} must be a whole number from {} up, not {:?}", key, least, v));
  return n;
}

// "10.0.0.1, 10.0.0.2": IP addresses separated by commas, each in its canonical spelling.
Result<std::vector<std::string>> parseAddresses(const char* key) {
  std::vector<std::string> out;
  const std::string value = getEnv(key);
  std::string_view rest = value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = ascii::Trim(rest.substr(0, comma), ascii::kSpace);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    auto addr = ip::Canonical(item);
    if (!addr) return Fail(fmt::format("config: {} holds {:?}, not an IP address", key, item));
    out.push_back(std::move(*addr));
  }
  return out;
}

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
  if (ascii::Trim(getEnv("JWT_SECRET"), ascii::kSpace) == kExampleSecret)
    return Fail(fmt::format(
        "config: JWT_SECRET is still the example value of .env.example; set a random secret of "
        "your own, {}",
        kMakeSecret));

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
  auto per_email = parseCount("LOGIN_FAILURES_PER_EMAIL", conf.Auth.LoginFailuresPerEmail, 0);
  if (!per_email) return std::unexpected(per_email.error());
  conf.Auth.LoginFailuresPerEmail = *per_email;
  auto per_client = parseCount("LOGIN_FAILURES_PER_CLIENT", conf.Auth.LoginFailuresPerClient, 0);
  if (!per_client) return std::unexpected(per_client.error());
  conf.Auth.LoginFailuresPerClient = *per_client;
  auto window =
      parseCount("LOGIN_FAILURE_WINDOW", static_cast<int>(conf.Auth.LoginFailureWindow.count()), 1);
  if (!window) return std::unexpected(window.error());
  conf.Auth.LoginFailureWindow = std::chrono::seconds(*window);
  auto proxies = parseAddresses("TRUSTED_PROXIES");
  if (!proxies) return std::unexpected(proxies.error());
  conf.Network.TrustedProxies = std::move(*proxies);
  if (auto media = readConvertMemory(conf.Media); !media) return std::unexpected(media.error());
  auto max_db = parseCount("DB_MAX_CONNECTIONS", 0, 0);
  if (!max_db) return std::unexpected(max_db.error());
  conf.Db.MaxConnections = static_cast<std::size_t>(*max_db);
  auto cache_mb = parseCount("ANSWER_CACHE_MB", static_cast<int>(conf.Cache.Budget >> 20), 0);
  if (!cache_mb) return std::unexpected(cache_mb.error());
  conf.Cache.Budget = static_cast<std::size_t>(*cache_mb) << 20;
  if (conf.Auth.Secret.size() < kMinSecretBytes)
    log::Printf(
        "⚠️  JWT_SECRET is only {} bytes long — a short secret may be guessed from any one "
        "token, and then any token forged; use at least {} random bytes, {}",
        conf.Auth.Secret.size(), kMinSecretBytes, kMakeSecret);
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
