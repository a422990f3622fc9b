#include "pkg/db/pool.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <pqxx/except>
#include <utility>

#include "platform/ascii.hpp"

namespace quillon::db {
namespace {

// Short enough that cancellation, which has no file descriptor to wait on, is noticed promptly.
constexpr auto kSlice = std::chrono::milliseconds(50);

// libpq's non-blocking connect, so that ctx can end the attempt at any stage.
PGconn* connectWithin(const std::string& dsn, const Context& ctx) {
  PGconn* conn = PQconnectStart(dsn.c_str());
  if (conn == nullptr) throw std::bad_alloc();
  auto fail = [conn](std::string message) {
    PQfinish(conn);
    throw pqxx::broken_connection(message);
  };
  if (PQstatus(conn) == CONNECTION_BAD) fail(Trimmed(PQerrorMessage(conn)));
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) fail(Trimmed(PQerrorMessage(conn)));
    if (auto err = ctx.Err()) fail(err->Message());
    int ready = WaitSocket(PQsocket(conn), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, ctx);
    if (ready < 0) fail("waiting for the database connection failed");
    if (ready > 0) state = PQconnectPoll(conn);
  }
  return conn;
}

}  // namespace

std::string Trimmed(std::string_view text) {
  return std::string(ascii::TrimRight(text, " \t\r\n"));
}

int WaitSocket(int fd, short events, const Context& ctx) {
  if (fd < 0) return -1;
  auto until = Context::Clock::now() + kSlice;
  if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Context::Clock::now());
  pollfd p{fd, events, 0};
  int n =
      ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
  if (n < 0 && errno == EINTR) return 0;
  return n;
}

Connector::handle Connector::do_startconnect(handle orig) {
  if (orig != nullptr) return orig;
  PGconn* conn = nullptr;
  if (ctx_ != nullptr) {
    conn = connectWithin(options(), *ctx_);
  } else {
    conn = PQconnectdb(options().c_str());
    if (conn == nullptr) throw std::bad_alloc();
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string message = Trimmed(PQerrorMessage(conn));
      PQfinish(conn);
      throw pqxx::broken_connection(message);
    }
  }
  raw_ = conn;
  return conn;
}

Connector::handle Connector::do_disconnect(handle orig) noexcept {
  raw_ = nullptr;
  return connectionpolicy::do_disconnect(orig);
}

Conn::Conn(const std::string& dsn, const Context* ctx, std::uint64_t generation)
    : connection_base(connector_), connector_(dsn, ctx), generation_(generation) {
  try {
    init();
  } catch (...) {
    close();
    throw;
  }
  connector_.Connected();
  // A silent reconnect could send a statement twice; a broken connection is dropped instead.
#include <pqxx/internal/ignore-deprecated-pre.hxx>
  inhibit_reactivation(true);
#include <pqxx/internal/ignore-deprecated-post.hxx>
  // Messages without statement excerpts or details: they are passed on as the error's text.
  set_verbosity(terse);
}

Conn::~Conn() { close(); }

const std::string& Conn::Statement(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  std::string text(sql);
  std::string name = "q" + std::to_string(statements_.size() + 1);
  prepare(name, text);  // sent with the first execution; a bad text fails there
  return statements_.emplace(std::move(text), std::move(name)).first->second;
}

bool Conn::Healthy() const {
  PGconn* raw = Raw();
  return raw != nullptr && PQstatus(raw) == CONNECTION_OK &&
         PQtransactionStatus(raw) == PQTRANS_IDLE;
}

bool Conn::Alive() const {
  if (!Healthy()) return false;
  pollfd p{PQsocket(Raw()), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

std::string Conn::LastError() const {
  PGconn* raw = Raw();
  return raw == nullptr ? std::string() : Trimmed(PQerrorMessage(raw));
}

Pool::~Pool() = default;

Result<std::unique_ptr<Conn>> Pool::Take(const Context* ctx) {
  std::vector<std::unique_ptr<Conn>> dead;  // declared first: closed after the lock is released
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      generation = generation_;
      while (!idle_.empty()) {
        std::unique_ptr<Conn> conn = std::move(idle_.back());
        idle_.pop_back();
        if (conn->Generation() == generation && conn->Alive()) return conn;
        --open_;
        dead.push_back(std::move(conn));
      }
      if (max_open_ == 0 || open_ < max_open_) break;
      // Slices, so that a context's cancellation, which signals nothing here, is seen.
      returned_.wait_for(lock, kSlice);
      if (ctx != nullptr) {
        if (auto err = ctx->Err()) return std::unexpected(*err);
      }
    }
    ++open_;  // the place is held while connecting
  }
  if (!dead.empty()) returned_.notify_all();
  try {
    // Read before connecting: a reset while connecting makes this one stale too, never the
    // other way round.
    return std::make_unique<Conn>(dsn_, ctx, generation);
  } catch (const pqxx::pqxx_exception& e) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    returned_.notify_one();
    return Fail(Trimmed(e.base().what()));
  }
}

void Pool::Give(std::unique_ptr<Conn> conn, bool reusable) {
  if (conn == nullptr) return;
  if (reusable && conn->Healthy()) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(conn));
    }
    returned_.notify_one();
    return;
  }
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  conn.reset();  // closing may touch the network, so outside the lock
  returned_.notify_one();
}

void Pool::ResetPlans() {
  std::lock_guard lock(mu_);
  ++generation_;
}

std::size_t Pool::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t Pool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace quillon::db
