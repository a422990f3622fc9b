// Throwaway PostgreSQL databases for integration tests, on the server that QUILLON_TEST_DSN names.
// Each TestDatabase is a database of its own with db/schema.sql applied, dropped when destroyed,
// so a test never sees another test's rows.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <pqxx/pqxx>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include "platform/error.hpp"

#ifndef QUILLON_SOURCE_DIR
#error "QUILLON_SOURCE_DIR must name the source tree"
#endif

namespace quillon::testing {

inline constexpr const char* kTestDsnVariable = "QUILLON_TEST_DSN";

// `dsn` (either form PostgreSQL clients accept) as keyword/value text, with `options` replacing or
// adding settings; an empty value removes the setting.
inline Result<std::string> DsnWith(const std::string& dsn,
                                   const std::map<std::string, std::string>& options) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &err);
  if (parsed == nullptr) {
    std::string message = err != nullptr ? err : "cannot parse the connection string";
    PQfreemem(err);
    return Fail(message);
  }
  std::map<std::string, std::string> settings;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o)
    if (o->val != nullptr) settings[o->keyword] = o->val;
  PQconninfoFree(parsed);
  for (const auto& [key, value] : options) {
    if (value.empty()) {
      settings.erase(key);
    } else {
      settings[key] = value;
    }
  }
  std::string out;
  for (const auto& [key, value] : settings) {
    std::string quoted = "'";
    for (char c : value) {
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "'";
    if (!out.empty()) out += ' ';
    out += key + "=" + quoted;
  }
  return out;
}

// One setting of `dsn` as libpq reads it, or empty.
inline std::string DsnSetting(const std::string& dsn, const std::string& keyword) {
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), nullptr);
  if (parsed == nullptr) return {};
  std::string value;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o)
    if (keyword == o->keyword && o->val != nullptr) value = o->val;
  PQconninfoFree(parsed);
  return value;
}

class TestDatabase {
 public:
  // Fails with a readable reason: QUILLON_TEST_DSN unset, server unreachable, schema rejected.
  static Result<std::unique_ptr<TestDatabase>> Create() {
    const char* server = std::getenv(kTestDsnVariable);
    if (server == nullptr || *server == '\0')
      return Fail(std::string(kTestDsnVariable) +
                  " is not set: integration tests need a PostgreSQL server (scripts/test starts "
                  "one); set it to a connection string of a role that may create databases");
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    std::string name = "quillon_test_" + std::to_string(::getpid()) + "_" +
                       std::to_string(counter++) + "_" + std::to_string(random() % 1000000);
    auto dsn = DsnWith(server, {{"dbname", name}});
    if (!dsn) return std::unexpected(dsn.error());

    std::ifstream file(QUILLON_SOURCE_DIR "/db/schema.sql");
    if (!file) return Fail("cannot read db/schema.sql");
    std::stringstream schema;
    schema << file.rdbuf();

    std::unique_ptr<TestDatabase> db(new TestDatabase(server, name, *dsn));
    try {
      pqxx::connection admin(server);
      pqxx::nontransaction(admin).exec("CREATE DATABASE " + admin.quote_name(name));
      db->created_ = true;
      pqxx::connection conn(*dsn);
      pqxx::nontransaction(conn).exec(schema.str());
    } catch (const std::exception& e) {
      return Fail(std::string("preparing the test database failed: ") + e.what());
    }
    return db;
  }

  ~TestDatabase() {
    if (!created_) return;
    try {
      pqxx::connection admin(server_);
      // FORCE: a handle under test may still hold connections.
      pqxx::nontransaction(admin).exec("DROP DATABASE IF EXISTS " + admin.quote_name(name_) +
                                       " WITH (FORCE)");
    } catch (const std::exception&) {
      // Left behind on a server that is itself throwaway.
    }
  }

  const std::string& Dsn() const { return dsn_; }
  const std::string& Name() const { return name_; }

  // Runs statements of the test's own (fixtures, DDL) outside any handle under test.
  void Apply(const std::string& sql) const {
    pqxx::connection conn(dsn_);
    pqxx::nontransaction(conn).exec(sql);
  }

 private:
  TestDatabase(std::string server, std::string name, std::string dsn)
      : server_(std::move(server)), name_(std::move(name)), dsn_(std::move(dsn)) {}

  std::string server_, name_, dsn_;
  bool created_ = false;
};

}  // namespace quillon::testing
