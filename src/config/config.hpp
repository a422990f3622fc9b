// The configuration record, read once from the environment topped up by ./.env.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace quillon::config {

struct DbConfig {
  std::string Dsn;
  std::size_t MaxConnections = 0;  // DB_MAX_CONNECTIONS; 0: no ceiling
};
struct AuthConfig {
  std::string Secret;
  bool SecureCookies = false;
  // Failed sign-ins allowed per e-mail address and per client address within one window; past
  // them, sign-ins are refused until the window ends. 0 turns a limit off.
  int LoginFailuresPerEmail = 5;
  int LoginFailuresPerClient = 20;
  std::chrono::seconds LoginFailureWindow{15 * 60};
};
struct NetworkConfig {
  std::string Port;
  std::string ClientUrl;
  // Proxies whose X-Forwarded-For is believed, as ip::Canonical spells them; empty by default.
  std::vector<std::string> TrustedProxies;
};
struct StorageConfig {
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;
  std::string Bucket;
  bool UseSSL = false;
};

struct MediaConfig {
  std::uint64_t ConvertMemory = std::uint64_t{1} << 30;  // bytes per ffmpeg child; 0: no bound
};

struct CacheConfig {
  // ANSWER_CACHE_MB: bytes of public read answers kept; 0 turns the cache off.
  std::size_t Budget = std::size_t{64} << 20;
};

struct Config {
  DbConfig Db;
  AuthConfig Auth;
  NetworkConfig Network;
  StorageConfig Storage;
  MediaConfig Media;
  CacheConfig Cache;
};

// Loads ./.env into the environment, checks and reads the variables. On failure writes the
// message to standard error and exits with status 2. The record lives as long as the process.
const Config& LoadConfig();

// The same steps without exiting: the error's text is the whole start-up message.
Result<Config> Load();

}  // namespace quillon::config
