// The configuration record, read once from the environment topped up by ./.env.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace quillon::config {

struct DbConfig {
  std::string Dsn;
};
struct AuthConfig {
  std::string Secret;
  bool SecureCookies = false;
};
struct NetworkConfig {
  std::string Port;
  std::string ClientUrl;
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

struct Config {
  DbConfig Db;
  AuthConfig Auth;
  NetworkConfig Network;
  StorageConfig Storage;
  MediaConfig Media;
};

// Loads ./.env into the environment, checks and reads the variables. On failure writes the
// message to standard error and exits with status 2. The record lives as long as the process.
const Config& LoadConfig();

// The same steps without exiting: the error's text is the whole start-up message.
Result<Config> Load();

}  // namespace quillon::config
