// The handle facing a database server that hangs or goes away, through a relay in front of the
// test server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/db/db.hpp"
#include "support/matchers.hpp"
#include "support/pg.hpp"

namespace quillon::db {
namespace {

using quillon::testing::FailsWith;

using Clock = std::chrono::steady_clock;

// Relays TCP connections on loopback to the test server. Frozen, it passes nothing and accepts
// nothing (a server that stopped answering); down, it has closed every connection and its
// listener (a server that was stopped).
class Relay {
 public:
  // `host` is a TCP host or a Unix-socket directory, as libpq reads them.
  Relay(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {
    // Port 0 lets the kernel pick a free port; getsockname then reads back which one, so it can go
    // into the DSN and be bound again later.
    listen_fd_ = listenOn(0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_number_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listener at once. From here on only the relay thread
    // touches the sockets, and port_number_ no longer changes, so Port() needs no lock.
    thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    // The loop acknowledges this change before it leaves, so apply returns and the join can
    // follow.
    apply([](Relay& r) { r.stop_ = true; });
    thread_.join();
  }

  int Port() const { return port_number_; }

  void Freeze(bool on) {
    // Once this returns, no further byte passes in either direction, yet the sockets stay open, so
    // the client sees silence and not a disconnect.
    apply([on](Relay& r) { r.frozen_ = on; });
  }
  void Down() {
    // Closing on the relay thread between rounds means no descriptor disappears while poll or pass
    // is using it.
    apply([](Relay& r) {
      r.closePairs();
      ::close(r.listen_fd_);
      // The -1 keeps the loop from polling or closing a stale descriptor and tells Up that it has
      // to listen again.
      r.listen_fd_ = -1;
    });
  }
  void Up() {
    apply([](Relay& r) {
      // Rebinds the same port, since the DSN already handed out names it. Does nothing if the
      // relay is still listening.
      if (r.listen_fd_ < 0) r.listen_fd_ = listenOn(r.port_number_);
    });
  }

 private:
  struct Pair {
    int client, server;
  };

  static int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections closed by Down can linger in TIME_WAIT on this port; without SO_REUSEADDR,
    // binding it again in Up could fail.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The kernel completes handshakes for queued connections by itself. A client connecting to a
    // frozen relay therefore gets through connect and then hangs waiting for the first reply.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
      throw std::runtime_error(std::string("relay cannot listen: ") + std::strerror(errno));
    return fd;
  }

  int connectUpstream() const {
    // Follows libpq: an empty host or one starting with a slash means a Unix socket. With an empty
    // host and port 5432 the path is /var/run/postgresql/.s.PGSQL.5432.
    if (host_.empty() || host_.front() == '/') {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string path = (host_.empty() ? "/var/run/postgresql" : host_) + "/.s.PGSQL." + port_;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
      ::close(fd);
      return -1;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    // Tries each resolved address in turn and stops at the first that connects; fd goes back to -1
    // after a failure so that the search continues.
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(found);
    return fd;
  }

  // Runs `change` on the relay's thread between two rounds, and waits until it has run.
  void apply(std::function<void(Relay&)> change) {
    std::unique_lock lock(mu_);
    pending_.push_back(std::move(change));
    // The ticket number of this change. If requested_ was 4, want is 5, and the wait ends once the
    // loop has set applied_ to 5 or more. The change runs with mu_ held, so it must not call apply
    // itself.
    unsigned want = ++requested_;
    cv_.wait(lock, [&] { return applied_ >= want; });
  }

  void closePairs() {
    for (const Pair& p : pairs_) {
      ::close(p.client);
      ::close(p.server);
    }
    pairs_.clear();
  }

  // Forwards one chunk of up to 16384 bytes. False means end of stream or an error on either side,
  // and tells the loop to drop the pair.
  static bool pass(int from, int to) {
    char buf[16384];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      // send may take only part of the chunk, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of a SIGPIPE that would kill the test process.
      ssize_t m = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }

  void loop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        for (auto& change : pending_) change(*this);
        pending_.clear();
        applied_ = requested_;
        cv_.notify_all();
        if (stop_) break;
      }
      std::vector<pollfd> fds;
      // While frozen the set stays empty, so poll merely sleeps and the round ends at the continue
      // below, before anything indexes fds.
      if (!frozen_) {
        for (const Pair& p : pairs_) {
          fds.push_back({p.client, POLLIN, 0});
          fds.push_back({p.server, POLLIN, 0});
        }
        if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
      }
      // Nothing wakes poll when a change is queued, so the 20 ms timeout bounds how long an idle
      // relay leaves apply waiting.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<Pair> kept;
      for (std::size_t k = 0; k < pairs_.size(); ++k) {
        const Pair& p = pairs_[k];
        // Pair k owns entries 2k and 2k+1, so pair 1 has 2 and 3. Hangups and errors also set
        // revents; pass then fails on them, and both ends are closed together.
        bool open = (fds[2 * k].revents == 0 || pass(p.client, p.server)) &&
                    (fds[2 * k + 1].revents == 0 || pass(p.server, p.client));
        if (open) {
          kept.push_back(p);
        } else {
          ::close(p.client);
          ::close(p.server);
        }
      }
      // The listener was pushed last, so it is fds.back(). New pairs go into kept only after the
      // scan, which keeps the indexes matched to pairs_.
      if (listen_fd_ >= 0 && fds.back().revents != 0) {
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        int server = client >= 0 ? connectUpstream() : -1;
        if (server >= 0) {
          kept.push_back({client, server});
        } else if (client >= 0) {
          ::close(client);
        }
      }
      pairs_.swap(kept);
    }
    closePairs();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  const std::string host_, port_;
  int listen_fd_ = -1;
  int port_number_ = 0;
  std::vector<Pair> pairs_;
  bool frozen_ = false;
  bool stop_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void(Relay&)>> pending_;
  unsigned requested_ = 0, applied_ = 0;
  std::thread thread_;
};

class DbOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = testing::TestDatabase::Create();
    ASSERT_TRUE(created) << created.error().Message();
    database_ = std::move(*created);
    const std::string& dsn = database_->Dsn();
    // hostaddr comes first because libpq prefers it to host for the actual connection.
    std::string host = testing::DsnSetting(dsn, "hostaddr");
    if (host.empty()) host = testing::DsnSetting(dsn, "host");
    // libpq accepts comma-separated lists; the relay uses the first entry, so "a,b" becomes "a".
    host = host.substr(0, host.find(','));
    std::string port = testing::DsnSetting(dsn, "port");
    port = port.empty() ? "5432" : port.substr(0, port.find(','));
    relay_ = std::make_unique<Relay>(host, port);
    // hostaddr is blanked as well, since a leftover value would take precedence over host and
    // bypass the relay.
    auto relayed = testing::DsnWith(
        dsn, {{"host", "127.0.0.1"}, {"hostaddr", ""}, {"port", std::to_string(relay_->Port())}});
    ASSERT_TRUE(relayed) << relayed.error().Message();
    auto opened = Db::Open(*relayed);
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = std::move(*opened);
  }
  void TearDown() override {
    // The handle goes first, while the relay its connections run through still exists, and the
    // database goes last.
    db_.reset();
    relay_.reset();
    database_.reset();
  }

  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Db> db_;
};

// Generous: the point is that Ping returns near its deadline instead of waiting for the server.
constexpr auto kPromptly = std::chrono::seconds(3);

TEST_F(DbOutageTest, PingGivesUpWhenTheServerStopsAnswering) {
  // Leaves one idle connection in the pool, which the first case depends on.
  ASSERT_TRUE(db_->Ping(Context()));
  relay_->Freeze(true);

  struct Case {
    std::string name;
    std::size_t pooled;  // 1: the statement hangs; 0: connecting hangs
    bool cancel;         // cancelled from another thread instead of a deadline
  };
  // The order matters: the first case uses up the pooled connection, so the later ones find an
  // empty pool and have to connect.
  for (const Case& c :
       {Case{"PooledConnectionDeadline", 1, false}, Case{"NewConnectionDeadline", 0, false},
        Case{"NewConnectionCancelled", 0, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(db_->Stats().idle, c.pooled);
    auto start = Clock::now();
    Result<void> got;
    if (c.cancel) {
      auto [ctx, cancel] = WithCancel(Context());
      // The init capture is needed because C++17 does not let a lambda capture a structured
      // binding directly.
      std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel();
      });
      got = db_->Ping(ctx);
      canceller.join();
      EXPECT_THAT(got, FailsWith(ErrCanceled));
    } else {
      auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(300));
      got = db_->Ping(ctx);
      cancel();
      EXPECT_THAT(got, FailsWith(ErrDeadlineExceeded));
    }
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_EQ(db_->Stats().open, 0u) << "a connection left mid-exchange is not kept";
  }

  relay_->Freeze(false);
  // The pool is empty by now, so this Ping has to open a new connection through the thawed relay.
  EXPECT_TRUE(db_->Ping(Context()));
}

TEST_F(DbOutageTest, NextStatementSucceedsOnceTheServerIsBack) {
  ASSERT_TRUE(db_->Exec("INSERT INTO categories (title) VALUES ($1)", {"before"}));
  relay_->Down();

  // The pooled connection is dead and nothing listens on the port, so the expected error is the
  // refusal of a new connection.
  auto during = db_->Exec("SELECT count(*) FROM categories");
  ASSERT_FALSE(during);
  // An outage must not be mistaken for a query that found no row.
  EXPECT_FALSE(Is(during.error(), ErrRecordNotFound));
  EXPECT_THAT(during.error().Message(), ::testing::HasSubstr("Connection refused"));
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(2));
  EXPECT_FALSE(db_->Ping(ctx));
  cancel();
  EXPECT_EQ(db_->Stats().open, 0u);

  relay_->Up();
  auto after = db_->QueryOne("SELECT count(*) FROM categories WHERE title = $1", {"before"});
  ASSERT_TRUE(after) << after.error().Message();
  // Only the relay went down, not the database behind it, so the row inserted before the outage is
  // still there.
  EXPECT_EQ((*after)[0].as<int>(), 1);
  EXPECT_TRUE(db_->Ping(Context()));
  auto stats = db_->Stats();
  EXPECT_EQ(stats.open, 1u) << "no connection leaked across the outage";
  EXPECT_EQ(stats.idle, 1u);
}

}  // namespace
}  // namespace quillon::db
