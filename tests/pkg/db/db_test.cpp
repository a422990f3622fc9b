#include "pkg/db/db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/matchers.hpp"
#include "support/pg.hpp"

// libpqxx 6.4 loses the result of a statement whose connection breaks while it runs (it throws
// while wrapping it); these tests break connections on purpose.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:pqxx::connection_base::exec_params\n";
}

namespace quillon::db {
namespace {

using quillon::testing::FailsWith;

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;

// Every translated kind, for "is none of them" checks.
const std::vector<Error>& allKinds() {
  static const std::vector<Error> kinds{ErrRecordNotFound, ErrDuplicatedKey, ErrForeignKey,
                                        ErrInvalidField, ErrCheckConstraint};
  return kinds;
}

bool isAnyKind(const Error& err) {
  for (const Error& kind : allKinds())
    if (Is(err, kind)) return true;
  return false;
}

// --- Error kinds, no database needed -------------------------------------------------------------

TEST(DbErrorKinds, MatchByIdentityAlsoWhenWrappedNeverByText) {
  struct Kind {
    Error err;
    std::string text;
  };
  const std::vector<Kind> kinds{{ErrRecordNotFound, "record not found"},
                                {ErrDuplicatedKey, "duplicated key not allowed"},
                                {ErrForeignKey, "violates foreign key constraint"},
                                {ErrInvalidField, "invalid field"},
                                {ErrCheckConstraint, "violates check constraint"}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(k.err.Message(), k.text);
    EXPECT_TRUE(Is(k.err, k.err));
    EXPECT_TRUE(Is(Wrap(Wrap(k.err, "save project"), "update"), k.err));
    EXPECT_FALSE(Is(Error(k.text), k.err)) << "a same-text twin must not match";
    EXPECT_FALSE(Is(k.err, Error(k.text)));
    for (const Kind& other : kinds) {
      if (other.text == k.text) continue;
      EXPECT_FALSE(Is(k.err, other.err)) << other.text;
    }
  }
}

// --- Fixture -------------------------------------------------------------------------------------

// Records statement-log entries while alive.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view entry) { entries_.emplace_back(entry); });
  }
  ~LogCapture() { SetLogSink({}); }
  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

class DbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = testing::TestDatabase::Create();
    if (!created) {
      setup_error_ = created.error().Message();
      return;
    }
    database_ = std::move(*created);
    database_->Apply("CREATE TABLE checked (n integer CHECK (n > 0))");
    auto opened = Db::Open(database_->Dsn());
    if (!opened) {
      setup_error_ = "Db::Open failed: " + opened.error().Message();
      return;
    }
    db_ = std::move(*opened);
  }
  static void TearDownTestSuite() {
    db_.reset();
    database_.reset();
  }
  void SetUp() override {
    if (db_ == nullptr) FAIL() << setup_error_;
  }

  // A handle of its own, for tests that count the pool's connections.
  static std::unique_ptr<Db> freshDb() {
    auto opened = Db::Open(database_->Dsn());
    if (!opened) ADD_FAILURE() << opened.error().Message();
    return opened ? std::move(*opened) : nullptr;
  }
  static int backendPid(Db& db) {
    auto row = db.QueryOne("SELECT pg_backend_pid()");
    return row ? (*row)[0].as<int>() : -1;
  }
  static long count(std::string_view sql, const Params& params = {}) {
    auto row = db_->QueryOne(sql, params);
    return row ? (*row)[0].as<long>() : -1;
  }

  static inline std::unique_ptr<testing::TestDatabase> database_;
  static inline std::unique_ptr<Db> db_;
  static inline std::string setup_error_;
};

// --- Statements and their errors -----------------------------------------------------------------

TEST_F(DbTest, TranslatesConstraintAndColumnErrorsIntoKinds) {
  ASSERT_TRUE(db_->Exec("INSERT INTO projects (slug) VALUES ($1)", {"taken-slug"}));
  struct Case {
    std::string name, sql;
    Params params;
    Error want;
  };
  const std::vector<Case> cases{
      {"UniqueSlug", "INSERT INTO projects (slug) VALUES ($1)", {"taken-slug"}, ErrDuplicatedKey},
      {"UnknownCategory",
       "INSERT INTO stack_items (title, category_id) VALUES ($1, $2)",
       {"Go", "987654"},
       ErrForeignKey},
      {"Check", "INSERT INTO checked (n) VALUES ($1)", {"-1"}, ErrCheckConstraint},
      {"UndefinedColumn", "SELECT nope FROM users", {}, ErrInvalidField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto got = db_->Exec(c.sql, c.params);
    ASSERT_THAT(got, FailsWith(c.want));
    EXPECT_EQ(got.error().Message(), c.want.Message()) << "nothing of the server's text is kept";
    ASSERT_THAT(log.Entries(), SizeIs(1));
    EXPECT_THAT(log.Entries()[0], AllOf(HasSubstr(c.want.Message()), HasSubstr(c.sql)));
  }
}

TEST_F(DbTest, OtherDatabaseErrorsPassWithTheServersText) {
  struct Case {
    std::string name, sql;
    Params params;
    std::string text;
  };
  const std::vector<Case> cases{
      {"BadEnumLabel",
       "INSERT INTO users (password, roles) VALUES ($1, $2)",
       {"x", "{BOSS}"},
       "invalid input value for enum user_role: \"BOSS\""},
      {"NotNull",
       "INSERT INTO users (password) VALUES ($1)",
       {std::nullopt},
       "null value in column \"password\""},
      {"Syntax", "SELEKT 1", {}, "syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = db_->Exec(c.sql, c.params);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.text));
    EXPECT_FALSE(isAnyKind(got.error()));
  }
}

TEST_F(DbTest, QueryOneWithoutARowIsRecordNotFoundAndLogged) {
  LogCapture log;
  const std::string sql = "SELECT * FROM users WHERE id = $1 ORDER BY users.id LIMIT 1";
  EXPECT_THAT(db_->QueryOne(sql, {"424242"}), FailsWith(ErrRecordNotFound));
  ASSERT_THAT(log.Entries(), SizeIs(1));
  EXPECT_THAT(
      log.Entries()[0],
      MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} record not found "
                   "\\[[0-9]+\\.[0-9]{3}ms\\] \\[rows:0\\] SELECT \\* FROM users WHERE id = "
                   "\\$1 ORDER BY users.id LIMIT 1 \\[\"424242\"\\]\n"));
}

TEST_F(DbTest, ListReadThatMatchesNothingIsEmptyAndQuiet) {
  LogCapture log;
  auto rows = db_->Exec("SELECT * FROM documents WHERE path = $1 ORDER BY id", {"/nowhere"});
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_TRUE(rows->empty());
  EXPECT_THAT(log.Entries(), IsEmpty());
}

TEST_F(DbTest, ParametersAreValuesNeverStatementText) {
  const std::string hostile = "x'); DROP TABLE users; --";
  auto row = db_->QueryOne("SELECT $1::text IS NULL, $2::text", {std::nullopt, hostile});
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_TRUE((*row)[0].as<bool>());
  EXPECT_EQ((*row)[1].as<std::string>(), hostile);
  auto users = db_->QueryOne("SELECT to_regclass('users') IS NOT NULL");
  ASSERT_TRUE(users);
  EXPECT_TRUE((*users)[0].as<bool>()) << "users must still exist";
}

TEST_F(DbTest, ATextParameterHoldingANulIsRefusedUnsentOthersArriveWhole) {
  using namespace std::string_literals;
  const std::string insert = "INSERT INTO categories (title) VALUES ($1)";
  ASSERT_TRUE(db_->Exec(insert, {"nul-probe"}));
  LogCapture log;
  auto stored = db_->Exec(insert, {"nul-probe\0junk"s});
  ASSERT_THAT(stored, FailsWith(ErrNulInParam));
  EXPECT_EQ(stored.error().Message(), "statement parameter $1 holds a NUL byte");
  EXPECT_FALSE(isAnyKind(stored.error()));
  ASSERT_THAT(log.Entries(), SizeIs(1));
  EXPECT_THAT(log.Entries()[0], HasSubstr(R"(["nul-probe\x00junk"])"));
  EXPECT_THAT(db_->QueryOne("SELECT id FROM categories WHERE title = $1 AND $2::text IS NULL",
                            {"nul-probe\0"s, std::nullopt}),
              FailsWith(ErrNulInParam))
      << "a lookup by the cut text would find the row";
  auto tx = db_->Transaction([&](Tx& t) -> Result<void> {
    if (auto r = t.Exec(insert, {"nul-tx"}); !r) return std::unexpected(r.error());
    (void)t.Exec(insert, {"\0"s});
    return {};
  });
  EXPECT_THAT(tx, FailsWith(ErrNulInParam));
  EXPECT_EQ(count("SELECT count(*) FROM categories WHERE title IN ('nul-probe', 'nul-tx', '')"), 1);

  // Every other byte goes through as given.
  const std::string controls = "\x01\t\n\r\x1F\x7F tab\tend\xE2\x80\xA8";
  auto echoed = db_->QueryOne("SELECT $1::text, octet_length($1::text)", {controls});
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ((*echoed)[0].as<std::string>(), controls);
  EXPECT_EQ((*echoed)[1].as<std::size_t>(), controls.size());
}

TEST_F(DbTest, AStatementIsPreparedOncePerConnectionAndReused) {
  const std::string sql = "SELECT $1::int + 41";
  for (const char* n : {"1", "2", "3"}) {
    auto row = db_->QueryOne(sql, {n});
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ((*row)[0].as<int>(), std::stoi(n) + 41);
  }
  // Run one after the other, the three calls share the pooled connection this one gets too.
  auto seen =
      db_->QueryOne("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {sql});
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_EQ((*seen)[0].as<int>(), 1);
  // A text that fails to prepare is answered like any failed statement, and later ones work.
  auto bad = db_->Exec("SELECT nope FROM checked");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidField));
  EXPECT_TRUE(db_->QueryOne(sql, {"0"}));
}

TEST_F(DbTest, LogShowsParametersQuotedNullsBareAndHidesPasswordHashes) {
  LogCapture log;
  const std::string hash = "$2a$10$" + std::string(53, 'h');
  auto got = db_->Exec("INSERT INTO users (password, name, email) VALUES ($1, $2, $3)",
                       {hash, "it's \"q\"", std::nullopt});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(log.Entries(), IsEmpty()) << "a quick success is not logged";
  EXPECT_FALSE(db_->Exec("INSERT INTO users (password, name, email, nope) VALUES ($1, $2, $3, 1)",
                         {hash, "it's \"q\"", std::nullopt}));
  ASSERT_THAT(log.Entries(), SizeIs(1));
  EXPECT_THAT(log.Entries()[0], HasSubstr(R"([<redacted>, "it's \"q\"", NULL])"));
  EXPECT_THAT(log.Entries()[0], Not(HasSubstr(hash)));
}

TEST_F(DbTest, SlowStatementIsLoggedWithItsDurationAndRows) {
  LogCapture log;
  auto rows = db_->Exec("SELECT pg_sleep($1::float8)", {"0.25"});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_THAT(log.Entries(), SizeIs(1));
  EXPECT_THAT(
      log.Entries()[0],
      MatchesRegex(".* SLOW SQL >= 200ms \\[(2[5-9][0-9]|[3-9][0-9]{2}|[0-9]{4,})\\.[0-9]{3}"
                   "ms\\] \\[rows:1\\] SELECT pg_sleep\\(\\$1::float8\\) \\[\"0.25\"\\]\n"));
}

// --- Transactions --------------------------------------------------------------------------------

TEST_F(DbTest, TransactionCommitsOnlyWhenEverythingSucceeded) {
  const Error stop{"stop"};
  const std::string insert = "INSERT INTO categories (title) VALUES ($1)";
  struct Case {
    std::string name;
    std::function<Result<void>(Tx&, const std::string& title)> fn;
    bool committed;
    std::optional<Error> want;  // the error Transaction returns, by identity
  };
  const std::vector<Case> cases{
      {"Success",
       [&](Tx& tx, const std::string& title) -> Result<void> {
         if (auto r = tx.Exec(insert, {title}); !r) return std::unexpected(r.error());
         if (auto r = tx.Exec(insert, {title}); !r) return std::unexpected(r.error());
         return {};
       },
       true, std::nullopt},
      {"FnFails",
       [&](Tx& tx, const std::string& title) -> Result<void> {
         if (auto r = tx.Exec(insert, {title}); !r) return std::unexpected(r.error());
         return std::unexpected(stop);
       },
       false, stop},
      {"StatementFailsAndFnCarriesOn",  // the server would silently turn COMMIT into ROLLBACK
       [&](Tx& tx, const std::string& title) -> Result<void> {
         (void)tx.Exec(insert, {title});
         (void)tx.Exec("INSERT INTO stack_items (title, category_id) VALUES ('x', 987654)");
         return {};
       },
       false, ErrForeignKey},
      {"FnMisreadsARow",
       [&](Tx& tx, const std::string& title) -> Result<void> {
         auto r = tx.QueryOne(insert + " RETURNING id", {title});
         if (!r) return std::unexpected(r.error());
         (void)(*r)["no_such_column"].c_str();
         return {};
       },
       false, std::nullopt},
      {"LookupFindsNothing",  // not a database error: the transaction goes on
       [&](Tx& tx, const std::string& title) -> Result<void> {
         if (auto r = tx.QueryOne("SELECT id FROM categories WHERE id = 0");
             r || !Is(r.error(), ErrRecordNotFound))
           return Fail("expected record not found");
         if (auto r = tx.Exec(insert, {title}); !r) return std::unexpected(r.error());
         return {};
       },
       true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = "tx-" + c.name;
    auto got = db_->Transaction([&](Tx& tx) { return c.fn(tx, title); });
    EXPECT_EQ(got.has_value(), c.committed) << (got ? "" : got.error().Message());
    if (c.want) {
      EXPECT_THAT(got, FailsWith(*c.want));
    }
    EXPECT_EQ(count("SELECT count(*) FROM categories WHERE title = $1", {title}) > 0, c.committed);
  }
  auto stats = db_->Stats();
  EXPECT_EQ(stats.idle, stats.open) << "every connection went back to the pool";
}

TEST_F(DbTest, TransactionRollsBackWhenFnThrowsAndRethrows) {
  EXPECT_THROW((void)db_->Transaction([](Tx& tx) -> Result<void> {
    (void)tx.Exec("INSERT INTO categories (title) VALUES ('tx-throws')");
    throw std::runtime_error("fault");
  }),
               std::runtime_error);
  EXPECT_EQ(count("SELECT count(*) FROM categories WHERE title = 'tx-throws'"), 0);
  auto stats = db_->Stats();
  EXPECT_EQ(stats.idle, stats.open);
  EXPECT_TRUE(db_->Exec("SELECT 1")) << "the connection is usable after the rollback";
}

// --- Pool ----------------------------------------------------------------------------------------

TEST_F(DbTest, PoolReusesAnIdleConnection) {
  auto db = freshDb();
  ASSERT_NE(db, nullptr);
  int first = backendPid(*db);
  EXPECT_EQ(backendPid(*db), first);
  auto stats = db->Stats();
  EXPECT_EQ(stats.open, 1u);
  EXPECT_EQ(stats.idle, 1u);
}

TEST_F(DbTest, PoolIsSafeUnderConcurrentUse) {
  auto db = freshDb();
  ASSERT_NE(db, nullptr);
  constexpr int kThreads = 4, kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string title = "concurrent-" + std::to_string(t) + "-" + std::to_string(i);
        if (!db->Exec("INSERT INTO categories (title) VALUES ($1)", {title})) ++failures;
        auto done = db->Transaction([&](Tx& tx) -> Result<void> {
          auto row = tx.QueryOne("SELECT id FROM categories WHERE title = $1", {title});
          if (!row) return std::unexpected(row.error());
          auto r = tx.Exec("INSERT INTO stack_items (title, category_id) VALUES ($1, $2)",
                           {title, (*row)[0].c_str()});
          if (!r) return std::unexpected(r.error());
          return {};
        });
        if (!done) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM stack_items WHERE title LIKE 'concurrent-%'"),
            kThreads * kRounds);
  auto stats = db->Stats();
  EXPECT_GE(stats.open, 1u);
  EXPECT_LE(stats.open, static_cast<std::size_t>(kThreads));
  EXPECT_EQ(stats.idle, stats.open);
}

TEST_F(DbTest, IdleConnectionClosedByTheServerIsReplaced) {
  auto db = freshDb();
  ASSERT_NE(db, nullptr);
  int pid = backendPid(*db);
  ASSERT_GT(pid, 0);
  // Waits (up to 5 s) until the backend has gone.
  auto killed = db_->QueryOne("SELECT pg_terminate_backend($1::int, 5000)", {std::to_string(pid)});
  ASSERT_TRUE(killed && (*killed)[0].as<bool>());
  LogCapture log;
  int now = backendPid(*db);
  EXPECT_GT(now, 0);
  EXPECT_NE(now, pid);
  EXPECT_THAT(log.Entries(), IsEmpty()) << "nothing failed";
  auto stats = db->Stats();
  EXPECT_EQ(stats.open, 1u);
  EXPECT_EQ(stats.idle, 1u);
}

TEST_F(DbTest, ConnectionLostDuringUseIsDiscarded) {
  auto db = freshDb();
  ASSERT_NE(db, nullptr);
  const std::string kill = "SELECT pg_terminate_backend(pg_backend_pid())";
  struct Case {
    std::string name;
    std::function<Result<void>()> run;
  };
  const std::vector<Case> cases{
      {"Exec",
       [&]() -> Result<void> {
         auto r = db->Exec(kill);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"Transaction",
       [&]() -> Result<void> {
         return db->Transaction([&](Tx& tx) -> Result<void> {
           auto r = tx.Exec(kill);
           if (!r) return std::unexpected(r.error());
           return {};
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Exec("SELECT 1"));
    ASSERT_EQ(db->Stats().open, 1u);
    auto got = c.run();
    ASSERT_FALSE(got);
    EXPECT_FALSE(isAnyKind(got.error()));
    EXPECT_THAT(got.error().Message(), HasSubstr("terminating connection"));
    EXPECT_EQ(db->Stats().open, 0u) << "the broken connection is not kept";
    EXPECT_TRUE(db->Exec("SELECT 1")) << "the next statement gets a new connection";
    EXPECT_EQ(db->Stats().open, 1u);
  }
}

// --- Ping and Open -------------------------------------------------------------------------------

TEST_F(DbTest, PingAnswersWhileTheContextIsLiveAndFailsOnceItIsDone) {
  EXPECT_TRUE(db_->Ping(Context()));
  auto [live, cancel_live] = WithTimeout(Context(), std::chrono::seconds(5));
  EXPECT_TRUE(db_->Ping(live));
  cancel_live();

  auto [expired, cancel_expired] = WithTimeout(Context(), std::chrono::milliseconds(0));
  EXPECT_THAT(db_->Ping(expired), FailsWith(ErrDeadlineExceeded));
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  EXPECT_THAT(db_->Ping(cancelled), FailsWith(ErrCanceled));
  cancel_expired();
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string unreachableDsn() {
  return "host=127.0.0.1 port=" + std::to_string(closedPort()) +
         " dbname=quillon user=quillon connect_timeout=5";
}

TEST_F(DbTest, OpenFailsWithTheClientsText) {
  const std::string server = std::getenv(testing::kTestDsnVariable);
  struct Case {
    std::string name;
    std::string dsn;
    std::string text;
  };
  const std::vector<Case> cases{
      {"Unreachable", unreachableDsn(), "Connection refused"},
      {"Unparsable", "host='unterminated", "unterminated quoted string"},
      {"MissingDatabase", *testing::DsnWith(server, {{"dbname", "quillon_no_such_db"}}),
       "database \"quillon_no_such_db\" does not exist"},
      {"UnknownRole", *testing::DsnWith(server, {{"user", "quillon_no_such_role"}}),
       "role \"quillon_no_such_role\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = Db::Open(c.dsn);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().Message(), HasSubstr(c.text));
    EXPECT_FALSE(isAnyKind(opened.error()));
  }
  auto good = Db::Open(database_->Dsn());
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ((*good)->Stats().open, 1u) << "the tested connection is kept";
  EXPECT_EQ((*good)->Stats().idle, 1u);
}

// --- NewDb ---------------------------------------------------------------------------------------

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(NewDb, UnreachableDatabaseLogsAndExitsWithStatusTwo) {
  config::Config conf;
  conf.Db.Dsn = unreachableDsn();
  auto direct = Db::Open(conf.Db.Dsn);
  ASSERT_FALSE(direct);
  const std::string text = direct.error().Message();

  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    (void)NewDb(conf);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string stdout_text = readAll(out[0]);
  std::string stderr_text = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_THAT(stdout_text, MatchesRegex("[0-9/]{10} [0-9:]{8} failed to initialize database, got "
                                        "error [^\n]*Connection refused(.|\n)*"));
  EXPECT_THAT(stdout_text, HasSubstr("got error " + text + "\n"));
  EXPECT_EQ(stderr_text, text + "\n");
}

TEST_F(DbTest, NewDbOpensAHandleThatWorks) {
  config::Config conf;
  conf.Db.Dsn = database_->Dsn();
  Db& handle = NewDb(conf);
  auto row = handle.QueryOne("SELECT current_database()");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ((*row)[0].as<std::string>(), database_->Name());
}

}  // namespace
}  // namespace quillon::db

namespace quillon::db {
namespace {

// With a ceiling, callers beyond it wait for a connection to come back instead of opening more;
// a caller with a deadline gives up at it.
TEST_F(DbTest, ACeilingBoundsTheOpenConnectionsAndCallersWaitTheirTurn) {
  auto opened = Db::Open(database_->Dsn(), 2);
  ASSERT_TRUE(opened) << opened.error().Message();
  Db& db = **opened;
  std::atomic<std::size_t> most{0};
  std::atomic<int> done{0};
  std::atomic<bool> running{true};
  std::thread watch([&] {
    while (running) {
      const std::size_t open = db.Stats().open;
      std::size_t seen = most;
      while (open > seen && !most.compare_exchange_weak(seen, open)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      if (db.Exec("SELECT pg_sleep(0.1)")) ++done;
    });
  for (auto& t : callers) t.join();
  running = false;
  watch.join();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(most, 2u);

  // Both places taken by transactions that wait; a ping with a deadline gives up.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inside{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i)
    holders.emplace_back([&] {
      (void)db.Transaction([&](Tx&) -> Result<void> {
        ++inside;
        released.wait();
        return {};
      });
    });
  while (inside < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(200));
  EXPECT_THAT(db.Ping(ctx), FailsWith(ErrDeadlineExceeded));
  release.set_value();
  for (auto& t : holders) t.join();
  auto [later, cancel_later] = WithTimeout(Context(), std::chrono::seconds(5));
  EXPECT_TRUE(db.Ping(later));
}

}  // namespace
}  // namespace quillon::db
