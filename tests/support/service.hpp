// Starts the built service with its own .env in a temp directory and waits for its port line.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace quillon::testing {

// The database the test rig started, as a superuser DSN.
inline std::string TestDsn() {
  const char* dsn = std::getenv("QUILLON_TEST_DSN");
  if (dsn == nullptr || *dsn == '\0')
    throw std::runtime_error("QUILLON_TEST_DSN is not set: run the tests through scripts/test");
  return dsn;
}

// Object-store settings for a .env, from the store the test rig started. Each call names its own
// bucket, so services started side by side never see each other's objects.
inline std::string TestStorageEnv() {
  auto need = [](const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
      throw std::runtime_error(std::string(name) +
                               " is not set: run the tests through scripts/test");
    return std::string(v);
  };
  static std::atomic<unsigned> seq{0};
  std::string bucket =
      "quillon-test-" + std::to_string(::getpid()) + "-" + std::to_string(seq.fetch_add(1));
  return "MINIO_ENDPOINT=" + need("QUILLON_TEST_S3_ENDPOINT") +
         "\nMINIO_ROOT_USER=" + need("QUILLON_TEST_S3_ACCESS_KEY") +
         "\nMINIO_ROOT_PASSWORD=" + need("QUILLON_TEST_S3_SECRET_KEY") +
         "\nMINIO_BUCKET=" + bucket + "\n";
}

// The port of a URL-form DSN ("postgresql://user@host:port/db").
inline int DsnPort(const std::string& dsn) {
  std::size_t at = dsn.find('@');
  std::size_t colon = dsn.find(':', at == std::string::npos ? dsn.find("//") + 2 : at);
  if (colon == std::string::npos) throw std::runtime_error("no port in DSN " + dsn);
  return std::stoi(dsn.substr(colon + 1));
}

// The same DSN with its port replaced, to route it through a relay.
inline std::string ProxiedDsn(const std::string& dsn, int port) {
  std::size_t at = dsn.find('@');
  std::size_t colon = dsn.find(':', at == std::string::npos ? dsn.find("//") + 2 : at);
  std::size_t end = dsn.find_first_not_of("0123456789", colon + 1);
  return dsn.substr(0, colon + 1) + std::to_string(port) +
         (end == std::string::npos ? "" : dsn.substr(end));
}

// A secret of 32 random bytes, hex-encoded, made once per test program: services it starts one
// after another accept each other's tokens, nothing signed by hand passes, and the service has
// no reason to warn about it.
inline const std::string& TestSecret() {
  static const std::string secret = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::random_device device;
    std::string out;
    for (int i = 0; i < 32; ++i) {
      const unsigned byte = device() & 0xffu;
      out += kHex[byte >> 4];
      out += kHex[byte & 0xfu];
    }
    return out;
  }();
  return secret;
}

class Service {
 public:
  // `dotenv` becomes ./.env; `env` is the whole process environment besides PATH and locale.
  Service(const std::string& dotenv, const Process::Env& env) {
    dir_.Write(".env", dotenv);
    Process::Env full = BaseEnv();
    for (const auto& [k, v] : env) full[k] = v;
    proc_ = std::make_unique<Process>(QUILLON_BINARY, dir_.Path(), full);
  }

  // A service on a free port with a working configuration; `extra` lines go to its .env (a later
  // line wins), `env` to its process environment.
  static std::unique_ptr<Service> Start(const std::string& dsn, const std::string& extra = {},
                                        const Process::Env& env = {}) {
    int port = FreePort();
    std::string dotenv = "DSN=" + dsn + "\nJWT_SECRET=" + TestSecret() +
                         "\nPORT=" + std::to_string(port) + "\nCLIENT_URL=http://front.test\n" +
                         TestStorageEnv() + extra;
    auto svc = std::make_unique<Service>(dotenv, env);
    svc->port_ = port;
    if (!svc->proc_->WaitForStdout("📢 Server is listening on port", std::chrono::seconds(20)))
      throw std::runtime_error("service did not start:\n" + svc->Stdout() + svc->Stderr());
    svc->WaitReady();
    return svc;
  }

  int Port() const { return port_; }
  Process& Proc() { return *proc_; }
  std::string Stdout() const { return proc_->Stdout(); }
  std::string Stderr() const { return proc_->Stderr(); }
  const TempDir& Dir() const { return dir_; }

  // The port line comes before the listener opens; wait until it accepts.
  void WaitReady() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      try {
        Connection probe(port_);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    throw std::runtime_error("service never accepted connections");
  }

 private:
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

}  // namespace quillon::testing
