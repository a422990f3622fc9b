// The built binary end to end: start-up output, health, routing answers, middleware, exits.
#include "support/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/pg_cluster.hpp"
#include "support/tcp_proxy.hpp"

namespace quillon::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A standard-log line "YYYY/MM/DD HH:MM:SS <what> <duration>" in `log`.
bool HasLogLine(const std::string& log, const std::string& what) {
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without a newline ends at the end of the log; start then moves past log.size()
    // and the loop stops.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    // In this pattern a d stands for a digit and every other character for itself. It is 20
    // characters long, the final space included.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    // The 3 stands for the space after `what` and a duration of at least two characters, such as
    // "1s". For "200 GET /health", 15 characters, a line needs 20 + 15 + 3 = 38. The check also
    // keeps the indexing and substr below within the line.
    if (line.size() < shape.size() + what.size() + 3) continue;
    bool ok = true;
    for (std::size_t i = 0; i < shape.size(); ++i)
      ok = ok && (shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                  : line[i] == shape[i]);
    // The space is compared together with `what`, so "200 GET /health" does not match a line for
    // "/healthz".
    if (!ok || line.compare(shape.size(), what.size() + 1, what + " ") != 0) continue;
    std::string duration = line.substr(shape.size() + what.size() + 1);
    // Only the first character and the unit are checked, so "1.5ms" passes as well as "12ms". The
    // size comparison rules out a bare unit without a number.
    for (const char* unit : {"ns", "µs", "ms", "s"}) {
      std::string u = unit;
      if (duration.size() > u.size() && duration.ends_with(u) &&
          std::isdigit(static_cast<unsigned char>(duration[0])) != 0)
        return true;
    }
  }
  return false;
}

// The last route line and the port line are matched as one string, so the test fails if anything
// is printed between them or if the order changes.
TEST(Startup, PrintsRouteLinesThenPortLineWithoutColoursIntoAFile) {
  auto svc = Service::Start(TestDsn());
  std::string out = svc->Stdout();
  EXPECT_THAT(out, HasSubstr(" GET     /health\n📢 Server is listening on port " +
                             std::to_string(svc->Port()) + "\n"));
  // The escape byte opens every terminal colour sequence, so its absence rules out all of them.
  EXPECT_THAT(out, Not(HasSubstr("\x1b")));
}

// The body is compared byte for byte, without a trailing newline. Its 15 bytes are the number the
// HEAD check below relies on.
TEST(Health, AnswersTheExactBodyWhileTheDatabaseIsUp) {
  auto svc = Service::Start(TestDsn());
  auto res = Do(svc->Port(), "GET", "/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Header("Content-Type"), "application/json");
  EXPECT_EQ(res->Body, R"({"status":"ok"})");
  EXPECT_FALSE(res->Header("Date").empty());

  // HEAD announces the length of the body that GET would send: {"status":"ok"} is 15 bytes.
  auto head = Do(svc->Port(), "HEAD", "/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "15");
}

// The test stops and restarts the database server, so it runs one of its own. The first 200 proves
// that the service had reached the database before the outage; without it a 503 could come from a
// service that never connected.
TEST(Health, Answers503WhileTheDatabaseIsDownAndRecoversWithoutARestart) {
  PgCluster pg;
  auto svc = Service::Start(pg.Dsn());
  ASSERT_EQ(Do(svc->Port(), "GET", "/health")->Status, 200);

  pg.Stop();
  auto down = Do(svc->Port(), "GET", "/health");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->Status, 503);
  EXPECT_EQ(down->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(down->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(down->Body, "database unreachable\n");

  pg.Start();
  auto up = Do(svc->Port(), "GET", "/health");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Status, 200);
  // An empty Poll() means that the process has not exited, so the recovery is that of the process
  // which saw the outage.
  EXPECT_EQ(svc->Proc().Poll(), std::nullopt) << "the service must keep running";
}

// One request and what its answer must hold. An empty body or header means that this part is not
// compared; value counts only when header is set.
struct RouteCase {
  std::string name, method, target;
  int status = 0;
  std::string body = {}, header = {}, value = {};
};

// All cases share one service, started before the first and deleted after the last. Each case
// sends a single request and leaves nothing behind for the next, so their order does not matter; a
// new case should keep to that.
class Routing : public ::testing::TestWithParam<RouteCase> {
 protected:
  // Ownership passes from the unique_ptr to the raw static pointer, which TearDownTestSuite
  // deletes.
  static void SetUpTestSuite() { svc_ = Service::Start(TestDsn()).release(); }
  static void TearDownTestSuite() { delete svc_; }
  static Service* svc_;
};
Service* Routing::svc_ = nullptr;

TEST_P(Routing, AnswersAsTheRouterRulesSay) {
  const RouteCase& c = GetParam();
  auto res = Do(svc_->Port(), c.method, c.target);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, c.status);
  // The redirect cases leave body empty: their status and Location are what counts.
  if (!c.body.empty()) {
    EXPECT_EQ(res->Body, c.body);
  }
  if (!c.header.empty()) {
    EXPECT_EQ(res->Header(c.header), c.value);
  }
}

// The escaped prefix %61 is the letter a, so that path means /api/health and gets the same 404 as
// the plain spelling. /x/../health is not served under its raw form but redirected to the cleaned
// path. The case names become test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Service, Routing,
    ::testing::Values(
        RouteCase{"ApiHealthIsNotFound", "GET", "/api/health", 404, "404 page not found\n"},
        RouteCase{"PostApiHealthIsNotFound", "POST", "/api/health", 404, "404 page not found\n"},
        RouteCase{"ApiRedirectsToSlash", "GET", "/api", 301, "", "Location", "/api/"},
        RouteCase{"ApiSlashIsNotFound", "GET", "/api/", 404, "404 page not found\n"},
        RouteCase{"EscapedPrefixIsNotFound", "GET", "/%61pi/health", 404, "404 page not found\n"},
        RouteCase{"PostHealthNotAllowed", "POST", "/health", 405, "Method Not Allowed\n", "Allow",
                  "GET, HEAD"},
        RouteCase{"UncleanPathRedirects", "GET", "/x/../health", 301, "", "Location", "/health"},
        RouteCase{"UnknownPathIsNotFound", "GET", "/nothing", 404, "404 page not found\n",
                  "Content-Type", "text/plain; charset=utf-8"}),
    [](const auto& p) { return p.param.name; });

TEST(Middleware, AllowsTheConfiguredOriginAndLogsEveryRoutedRequest) {
  auto svc = Service::Start(TestDsn(), "");
  auto allowed = Do(svc->Port(), "GET", "/health?probe=1", {{"Origin", "http://FRONT.test/"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->Header("Access-Control-Allow-Origin"), "http://FRONT.test/");
  EXPECT_EQ(allowed->Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(allowed->Header("Vary"), "Origin");

  // A foreign origin gets no permission but still Vary, so that a cache does not hand one origin's
  // answer to another.
  auto other = Do(svc->Port(), "GET", "/health", {{"Origin", "http://evil.test"}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(other->Header("Vary"), "Origin");

  // No route has to exist for an allowed origin's pre-flight: it is answered before routing, with
  // 204.
  auto preflight = Do(svc->Port(), "OPTIONS", "/api/anything", {{"Origin", "http://front.test"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->Status, 204);
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Methods"),
            "GET,POST,PUT,DELETE,PATCH,HEAD,OPTIONS");
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Headers"),
            "authorization,content-type,content-length");
  EXPECT_EQ(preflight->Header("Access-Control-Max-Age"), "86400");

  // A foreign origin's OPTIONS gets no pre-flight answer and goes on to the router, where /health
  // takes only GET and HEAD; hence the 405 and its log line.
  auto refused = Do(svc->Port(), "OPTIONS", "/health", {{"Origin", "http://evil.test"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 405);

  // The query is there for the log check below, which expects a space right after the path.
  ASSERT_EQ(Do(svc->Port(), "GET", "/api/portfolio?page=2")->Status, 404);

  std::string err = svc->Stderr();
  EXPECT_TRUE(HasLogLine(err, "200 GET /health")) << err;
  EXPECT_THAT(err, HasSubstr(" 405 OPTIONS /health "));
  EXPECT_THAT(err, HasSubstr(" 404 GET /api/portfolio "));
  EXPECT_THAT(err, Not(HasSubstr("/api/anything"))) << "a pre-flight leaves no log line";
  EXPECT_THAT(err, Not(HasSubstr("probe=1")));
}

// Each bad request has its own connection, closed at the end of its block. The final health
// request shows that the same process still serves after all of them.
TEST(BadInput, IsAnsweredWithoutHarmingTheService) {
  auto svc = Service::Start(TestDsn());
  {
    Connection conn(svc->Port());
    conn.Send("NOT A REQUEST LINE\r\n\r\n");
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, 400);
  }
  {
    Connection conn(svc->Port());
    // The header value is 1100 * 1024 = 1126400 bytes, somewhat more than one mebibyte (1048576),
    // and is answered with 431, request header fields too large.
    conn.Send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') +
              "\r\n\r\n");
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, 431);
  }
  {
    // The letters zz are no hexadecimal digits, so the target cannot be decoded. That is a bad
    // request and not an unknown path, which would be 404.
    auto res = Do(svc->Port(), "GET", "/bad%zzescape");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, 400);
  }
  EXPECT_EQ(Do(svc->Port(), "GET", "/health")->Status, 200);
}

// In UTF-8 é is the bytes C3 A9, both above 0x7F, which HTTP allows in header values. A parser
// that took them for control bytes would answer 400 in both requests.
TEST(HeaderValues, BytesFromObsTextAreNoControlBytes) {
  auto svc = Service::Start(TestDsn());
  // The guard judges the token, so the answer is its own.
  auto guarded = Do(svc->Port(), "GET", "/api/users/profile", {{"Authorization", "Bearer é"}});
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->Status, 401);
  EXPECT_EQ(guarded->Body, "Unauthorized\n");
  auto health = Do(svc->Port(), "GET", "/health", {{"X-Test", "café"}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
  EXPECT_EQ(health->Body, R"({"status":"ok"})");
}

// The proxy between service and database lets the test hold a request open for as long as it
// needs. It is paused only after the start, because the service needs its database to come up.
TEST(Shutdown, AnInterruptLetsTheRequestInFlightFinishThenExitsZero) {
  TcpProxy proxy(DsnPort(TestDsn()));
  auto svc = Service::Start(ProxiedDsn(TestDsn(), proxy.Port()));
  proxy.Pause(true);  // the health check now waits on the database
  std::optional<Response> res;
  std::thread client([&] { res = Do(svc->Port(), "GET", "/health"); });
  // The request needs time to get through the service to the paused database; a signal sent
  // earlier would find nothing in flight.
  std::this_thread::sleep_for(300ms);
  svc->Proc().Signal(SIGINT);
  ASSERT_TRUE(svc->Proc().WaitForStdout("📴 Shutting down, waiting for in-flight requests…\n", 5s));
  // A service that did not wait would have exited within this pause, and the Poll below would
  // return its exit code.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(svc->Proc().Poll(), std::nullopt) << "it must wait for the request";
  proxy.Pause(false);
  // The client thread writes res, so it must be joined before res is read.
  client.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(svc->Proc().Wait(10s), 0);
}

// The proxy stays paused until the exit has been checked, so the process cannot have ended because
// its request finished. The client's answer is ignored, since its connection dies with the
// service.
TEST(Shutdown, ASecondInterruptEndsTheProcessAtOnce) {
  TcpProxy proxy(DsnPort(TestDsn()));
  auto svc = Service::Start(ProxiedDsn(TestDsn(), proxy.Port()));
  proxy.Pause(true);
  std::thread client([&] { (void)Do(svc->Port(), "GET", "/health"); });
  std::this_thread::sleep_for(300ms);
  svc->Proc().Signal(SIGINT);
  ASSERT_TRUE(svc->Proc().WaitForStdout("📴 Shutting down", 5s));
  svc->Proc().Signal(SIGINT);
  // SIGINT is 2, so the expected code is 130, the usual one for a process ended by that signal.
  EXPECT_EQ(svc->Proc().Wait(5s), 128 + SIGINT);
  proxy.Pause(false);
  client.join();
}

// The test itself holds the port. Port 0 in the zeroed address lets the kernel pick a free one,
// and getsockname reads back which it was. The socket stays open until the service has exited;
// closing it earlier would free the port.
TEST(Exit, APortInUseExitsOneAfterThePortLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  Service svc("DSN=" + TestDsn() + "\nJWT_SECRET=s\nPORT=" + std::to_string(port) +
                  "\nCLIENT_URL=http://front.test\n" + TestStorageEnv(),
              {});
  EXPECT_EQ(svc.Proc().Wait(20s), 1);
  ::close(fd);
  // The port line is printed although the bind fails, so on its own it does not prove that the
  // service accepts connections.
  EXPECT_THAT(svc.Stdout(), HasSubstr("📢 Server is listening on port " + std::to_string(port)));
  EXPECT_THAT(svc.Stderr(), HasSubstr("🛑 Server failed: "));
  EXPECT_THAT(svc.Stderr(), HasSubstr("address already in use"));
}

// A start that must fail: dotenv is the text of the .env file, env holds variables for the process
// environment, and stderr_text must occur somewhere in the error output.
struct StartupFailure {
  std::string name, dotenv;
  Process::Env env = {};
  std::string stderr_text = {};
};

class FailedStartup : public ::testing::TestWithParam<StartupFailure> {};

// Exit code 2 marks a start that failed before listening, while a failure to listen gives 1. The
// missing port line confirms how far the start went.
TEST_P(FailedStartup, ExitsTwoWithTheMessageBeforeListening) {
  const StartupFailure& c = GetParam();
  Service svc(c.dotenv, c.env);
  EXPECT_EQ(svc.Proc().Wait(20s), 2);
  EXPECT_THAT(svc.Stderr(), HasSubstr(c.stderr_text));
  EXPECT_THAT(svc.Stdout(), Not(HasSubstr("📢")));
}

// In EnvironmentEmptyWins the file has PORT=1, but the empty PORT of the environment takes
// precedence and counts as missing, so the message names PORT alone. MissingVariables expects all
// four names in one message, in this order.
INSTANTIATE_TEST_SUITE_P(
    Service, FailedStartup,
    ::testing::Values(
        StartupFailure{"MissingVariables",
                       "",
                       {},
                       "config: missing required variables in .env: DSN, JWT_SECRET, PORT, "
                       "CLIENT_URL\n"},
        StartupFailure{"BadNameCharacter", "BAD!NAME=1\n", {}, "config: cannot load .env: "},
        StartupFailure{"EnvironmentEmptyWins",
                       "DSN=x\nJWT_SECRET=s\nPORT=1\nCLIENT_URL=c\n",
                       {{"PORT", ""}},
                       "config: missing required variables in .env: PORT\n"},
        StartupFailure{
            "ExampleSecret",
            "DSN=x\nJWT_SECRET=replace-with-a-long-random-secret\nPORT=1\nCLIENT_URL=c\n",
            {},
            "config: JWT_SECRET is still the example value of .env.example; set a "
            "random secret of your own, for example the output of: openssl rand -hex "
            "32\n"}),
    [](const auto& p) { return p.param.name; });

// A short secret is worth a warning, not a refusal; the fixture's own secret is long enough.
TEST(Startup, AShortSecretWarnsAndServes) {
  // The word short has 5 bytes, the number that the warning must name.
  auto weak = Service::Start(TestDsn(), "JWT_SECRET=short\n");
  EXPECT_EQ(Do(weak->Port(), "GET", "/health")->Status, 200);
  EXPECT_THAT(weak->Stderr(), HasSubstr("⚠️  JWT_SECRET is only 5 bytes long"));
  EXPECT_THAT(weak->Stderr(), HasSubstr("openssl rand -hex 32"));
  auto strong = Service::Start(TestDsn());
  EXPECT_THAT(strong->Stderr(), Not(HasSubstr("JWT_SECRET")));
}

// All four required variables are in the environment, yet the start fails: the .env file itself
// must exist. The working directory is a new temporary one without that file.
TEST(FailedStartup, WithoutDotEnvExitsTwo) {
  TempDir dir;
  Process::Env env = BaseEnv();
  env["DSN"] = "x";
  env["JWT_SECRET"] = "s";
  env["PORT"] = "1";
  env["CLIENT_URL"] = "c";
  Process proc(QUILLON_BINARY, dir.Path(), env);
  EXPECT_EQ(proc.Wait(20s), 2);
  EXPECT_THAT(proc.Stderr(), HasSubstr("config: cannot load .env: "));
}

// FreePort supplies a port for the DSN on which no database listens. The configuration passes its
// checks, so the failure comes from the first use of the database, and still before the port line.
TEST(FailedStartup, AnUnreachableDatabaseExitsTwoAfterTheStatementLogLine) {
  std::string dsn = "postgresql://postgres@127.0.0.1:" + std::to_string(FreePort()) + "/postgres";
  Service svc("DSN=" + dsn + "\nJWT_SECRET=s\nPORT=1\nCLIENT_URL=http://front.test\n", {});
  EXPECT_EQ(svc.Proc().Wait(20s), 2);
  EXPECT_THAT(svc.Stdout(), HasSubstr("failed to initialize database, got error"));
  EXPECT_THAT(svc.Stdout(), Not(HasSubstr("📢")));
  EXPECT_FALSE(svc.Stderr().empty());
}

}  // namespace
}  // namespace quillon::testing
