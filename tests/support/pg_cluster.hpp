// A private PostgreSQL cluster for tests that stop and start the database.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/process.hpp"

namespace quillon::testing {

// Construction leaves a running server. Stop and Start reuse the same folder and port, so data and
// Dsn() stay valid across a restart.
class PgCluster {
 public:
  PgCluster() : port_(FreePort()) {
    std::string tmpl = (fs::temp_directory_path() / "quillon-pg-XXXXXX").string();
    // mkdtemp writes the final name over the X's in tmpl itself.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // initdb refuses to run as root; the cluster then belongs to the postgres account.
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (pw == nullptr) throw std::runtime_error("no postgres account for the test cluster");
      // mkdtemp creates the folder for its owner alone, so the postgres account could not enter it
      // otherwise.
      if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("chown of the cluster folder failed");
      as_ = "runuser -u postgres -- ";
    }
    run(bin("initdb") + " -D " + quoted(data()) + " -A trust -U postgres -E UTF8 --no-sync",
        "initdb");
    Start();
  }
  ~PgCluster() {
    // The server must be down before its files are removed.
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  int Port() const { return port_; }
  std::string Dsn() const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres";
  }

  void Start() {
    // -w waits until the server is ready; -k puts its Unix socket in the private folder.
    run(bin("pg_ctl") + " -D " + quoted(data()) + " -l " + quoted(dir_ + "/log") + " -w -o \"-p " +
            std::to_string(port_) + " -k " + dir_ +
            " -c listen_addresses=127.0.0.1 -c fsync=off\" start",
        "pg_ctl start");
  }
  // The exit status is ignored, so stopping a cluster that a test has already stopped does no
  // harm. Fast mode disconnects clients instead of waiting for them.
  void Stop() {
    std::string cmd = as_ + bin("pg_ctl") + " -D " + quoted(data()) + " -m fast -w stop";
    cmd += " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }

 private:
  static std::string bin(const std::string& name) {
    const char* dir = std::getenv("QUILLON_PG_BINDIR");
    return std::string(dir != nullptr ? dir : "/usr/lib/postgresql/15/bin") + "/" + name;
  }
  // Enough for the shell only while s holds no single quote.
  static std::string quoted(const std::string& s) { return "'" + s + "'"; }
  std::string data() const { return dir_ + "/data"; }
  // Each command overwrites cmd.log, so the exception carries the output of the failed one alone.
  void run(const std::string& cmd, const char* what) const {
    std::string full = as_ + cmd + " >" + quoted(dir_ + "/cmd.log") + " 2>&1";
    if (std::system(full.c_str()) != 0)
      throw std::runtime_error(std::string(what) + " failed: " + ReadFile(dir_ + "/cmd.log"));
  }

  int port_;
  std::string dir_;
  // Command prefix that switches accounts; empty unless running as root.
  std::string as_;
};

}  // namespace quillon::testing
