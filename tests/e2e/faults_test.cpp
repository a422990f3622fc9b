// Faults of the outside parts and of clients, against the built binary: the answers while a part
// is broken, recovery without a restart, and nothing left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/pg.hpp"
#include "support/pg_cluster.hpp"
#include "support/service.hpp"
#include "support/tcp_proxy.hpp"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts direct children only, so a conversion's folder is one entry however many files it holds.
// The iterator leaves out "." and "..", and a missing directory throws instead of counting as
// zero.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Linux lists one entry per open descriptor here. Sockets count as well as files, so tests compare
// against a baseline taken earlier rather than an absolute number.
std::size_t openFds(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }

class Faults : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests can use db_ freely. The
  // service's temp folder is a subfolder, which keeps files that a test puts beside it out of
  // tempFiles().
  void SetUp() override {
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    fs::create_directory(tmp_.Path() / "tmp");
  }

  // To restart, reset svc_ first: the assignment runs Service::Start before it destroys the old
  // object, so both would otherwise overlap. The token is fetched only once, as that needs a
  // running service.
  void start(Process::Env env = {}) {
    env["TMPDIR"] = (tmp_.Path() / "tmp").string();
    svc_ = Service::Start(db_->Dsn(), "", env);
    if (token_.empty()) token_ = AdminToken(svc_->Port(), *db_);  // both runs share the secret
  }

  // `parts` must come without the closing boundary, which is added here. A missing answer throws
  // and so fails the test, which keeps it distinct from an error status.
  Response upload(const std::string& folder, const std::string& parts) {
    auto res = Do(svc_->Port(), "POST", "/api/media/upload?folder=" + folder,
                  {{"Content-Type", kMultipartType}, {"Authorization", "Bearer " + token_}},
                  parts + MultipartEnd());
    if (!res) throw std::runtime_error("no answer to the upload");
    return *res;
  }
  Response get(const std::string& target, const std::string& method = "GET") {
    auto res = Do(svc_->Port(), method, target, {{"Authorization", "Bearer " + token_}});
    if (!res) throw std::runtime_error("no answer to " + target);
    return *res;
  }
  std::size_t tempFiles() { return entries(tmp_.Path() / "tmp"); }

  // Destruction runs in reverse order of declaration, so the service goes before the database and
  // the temp folder it uses.
  TempDir tmp_;
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Service> svc_;
  std::string token_;
};

TEST_F(Faults, AMissingOrFailingConverterAnswers500AndLeavesNoTempFile) {
  const std::string png = MakePng();
  ASSERT_FALSE(png.empty());
  // With this PATH no program can be found by its name, so the upload fails when the converter is
  // launched rather than while it decodes.
  start({{"PATH", "/nonexistent"}});
  Response missing = upload("photos", FilePart("a.png", "image/png", png));
  EXPECT_EQ(missing.Status, 500);
  EXPECT_EQ(missing.Body, "Internal Server Error\n");
  EXPECT_EQ(tempFiles(), 0u);

  svc_.reset();
  start();
  // The signature passes the checks; the rest is not a picture ffmpeg can decode.
  Response broken =
      upload("photos", FilePart("b.png", "image/png", "\x89PNG\r\n\x1a\n" + std::string(64, 'x')));
  EXPECT_EQ(broken.Status, 500);
  EXPECT_EQ(tempFiles(), 0u);
  // The same process must still convert a good picture after the failed one.
  EXPECT_EQ(upload("photos", FilePart("c.png", "image/png", png)).Status, 201);
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(Faults, AClientLeavingMidUploadOrMidDownloadLeavesNothingBehind) {
  start();
  // 40 MiB is more than the parser keeps in memory, and it lets the client below send 36 MiB, past
  // the 32 MiB limit, while 4 MiB stay unsent.
  const std::string zip = MakeZip(40 << 20);
  Response stored = upload("source-code", FilePart("app.zip", "application/zip", zip));
  ASSERT_EQ(stored.Status, 201) << stored.Body;
  const std::string url(boost::json::parse(stored.Body).at(0).at("url").as_string());
  // The baseline must wait until the first upload's temp files are gone; otherwise a descriptor
  // still open from it would raise the baseline and hide a later leak.
  ASSERT_TRUE(Eventually([&] { return tempFiles() == 0; }));
  const std::size_t fds = openFds(svc_->Proc().Pid());

  {
    // Past the parser's 32 MiB in memory, so a spool file is open when the client goes; it has
    // no name in the folder.
    Connection conn(svc_->Port());
    std::string head = "--" + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.zip\"\r\n"
                       "Content-Type: application/zip\r\n\r\n";
    // The announced length covers the whole zip plus 64 bytes, so after the partial send the
    // server still expects more and cannot finish the request.
    conn.Send(
        "POST /api/media/upload?folder=source-code HTTP/1.1\r\nHost: t\r\nAuthorization: "
        "Bearer " +
        token_ + "\r\nContent-Type: " + kMultipartType +
        "\r\nContent-Length: " + std::to_string(head.size() + zip.size() + 64) + "\r\n\r\n" + head);
    conn.Send(zip.substr(0, 36 << 20));
    // The client's own connection accounts for one descriptor, so one more is needed to show the
    // spool file: from a baseline of 20, the socket makes 21 and only 22 passes.
    ASSERT_TRUE(Eventually([&] { return openFds(svc_->Proc().Pid()) > fds + 1; }));
    EXPECT_EQ(tempFiles(), 0u);
  }
  // The server notices the closed connection in its own time, hence the wait. Fewer descriptors
  // than the baseline are fine too, since an older connection may have closed meanwhile.
  EXPECT_TRUE(Eventually([&] { return openFds(svc_->Proc().Pid()) <= fds; }))
      << "spool file left open";
  EXPECT_EQ(tempFiles(), 0u);

  {
    Connection conn(svc_->Port());
    conn.Send("GET " + url + " HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(100ms);  // the answer has started streaming
  }
  EXPECT_TRUE(Eventually([&] { return openFds(svc_->Proc().Pid()) <= fds; }))
      << "descriptors: " << openFds(svc_->Proc().Pid()) << " after, " << fds << " before";
  Response again = get(url);
  EXPECT_EQ(again.Status, 200);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 40 MiB bodies.
  EXPECT_TRUE(again.Body == zip);
}

TEST_F(Faults, TheObjectStoreStoppedAndStartedAgain) {
  const std::string endpoint = std::getenv("QUILLON_TEST_S3_ENDPOINT");
  TcpProxy store(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  start({{"MINIO_ENDPOINT", "127.0.0.1:" + std::to_string(store.Port())}});
  const std::string webp = MakeWebp(64);
  Response first = upload("photos", FilePart("a.webp", "image/webp", webp));
  ASSERT_EQ(first.Status, 201) << first.Body;
  const std::string url(boost::json::parse(first.Body).at(0).at("url").as_string());

  store.SetDown(true);
  EXPECT_EQ(upload("photos", FilePart("b.webp", "image/webp", webp)).Status, 500);
  Response serve = get(url);
  EXPECT_EQ(serve.Status, 500);
  EXPECT_EQ(serve.Body, "Internal Server Error\n");
  // This failed delete must not lose the file: once the store is back, the same URL has to serve
  // the same bytes, and the same delete has to succeed.
  EXPECT_EQ(get("/api/media" + url, "DELETE").Status, 500);
  EXPECT_EQ(tempFiles(), 0u);

  store.SetDown(false);
  EXPECT_EQ(get(url).Body, webp);
  EXPECT_EQ(upload("photos", FilePart("c.webp", "image/webp", webp)).Status, 201);
  EXPECT_EQ(get("/api/media" + url, "DELETE").Status, 204);
}

// The name in parentheses may itself contain spaces or ")", so the state letter is found two
// places after the last ")": in "42 (ffmpeg) S 1" that is index 12, the S. A zombie (Z) counts as
// dead because its entry stays until its parent reaps it. An unreadable entry means the process is
// gone.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Killed outright in the middle of a conversion and of a spooling upload: the converter dies
// with it, the next start removes the conversion's folder, spool files never had a name, and
// every upload that was answered 201 is served whole.
TEST_F(Faults, AServiceKilledMidUploadLeavesNothingBehindAndLosesNoStoredFile) {
  const fs::path bin = tmp_.Path() / "bin", pid_file = tmp_.Path() / "ffmpeg.pid";
  fs::create_directory(bin);
  {
    std::ofstream script(bin / "ffmpeg");
    // The shell writes its own pid, then exec turns it into sleep under that same pid, so the file
    // names the very process to watch. The sleep holds the conversion open until the kill.
    script << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 60\n";
  }
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  // Both starts get this same line, so the second finds the file stored by the first. start() has
  // no way to pass it, which is why Service::Start is called directly here.
  const std::string bucket =
      "MINIO_BUCKET=quillon-test-killed-" + std::to_string(::getpid()) + "\n";
  const Process::Env env{{"TMPDIR", (tmp_.Path() / "tmp").string()},
                         {"PATH", bin.string() + ":/usr/bin:/bin"}};
  svc_ = Service::Start(db_->Dsn(), bucket, env);
  token_ = AdminToken(svc_->Port(), *db_);

  const std::string webp = MakeWebp(4096);
  Response stored = upload("photos", FilePart("kept.webp", "image/webp", webp));
  ASSERT_EQ(stored.Status, 201) << stored.Body;
  const std::string url(boost::json::parse(stored.Body).at(0).at("url").as_string());

  // The request blocks for as long as the fake converter sleeps, so it runs on another thread. It
  // uses Do and not upload(), which would throw on the missing answer expected here.
  auto converting = std::async(std::launch::async, [&] {
    return Do(svc_->Port(), "POST", "/api/media/upload?folder=photos",
              {{"Content-Type", kMultipartType}, {"Authorization", "Bearer " + token_}},
              FilePart("a.png", "image/png", MakePng()) + MultipartEnd());
  });
  // The shell's redirection creates the file empty before echo writes to it, so existence alone
  // could lead to reading no pid.
  ASSERT_TRUE(Eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  pid_t ffmpeg = 0;
  std::ifstream(pid_file) >> ffmpeg;
  ASSERT_GT(ffmpeg, 0);
  // Taken while the conversion runs, so its descriptors are already in the baseline and only the
  // new connection and its spool file can add to it.
  const std::size_t fds = openFds(svc_->Proc().Pid());
  Connection spooling(svc_->Port());
  // About 37.7 MB of the announced 50 MB are sent: enough to pass the in-memory limit, too little
  // to complete the request.
  spooling.Send(
      "POST /api/media/upload?folder=source-code HTTP/1.1\r\nHost: t\r\nAuthorization: "
      "Bearer " +
      token_ + "\r\nContent-Type: " + kMultipartType + "\r\nContent-Length: 50000000\r\n\r\n--" +
      kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n" +
      MakeZip(36 << 20));
  ASSERT_TRUE(Eventually([&] { return openFds(svc_->Proc().Pid()) > fds + 1; }));
  EXPECT_EQ(tempFiles(), 1u) << "only the conversion's folder has a name";

  // SIGKILL cannot be caught, so no cleanup code of the service runs.
  svc_->Proc().Signal(SIGKILL);
  svc_->Proc().Wait(5s);
  EXPECT_TRUE(Eventually([&] { return !alive(ffmpeg); })) << "the converter outlived the service";
  (void)converting.get();  // cut off, with no answer
  // The folder must survive the kill; otherwise the check after the restart would prove nothing
  // about removal at startup.
  EXPECT_EQ(tempFiles(), 1u);

  svc_ = Service::Start(db_->Dsn(), bucket, {{"TMPDIR", (tmp_.Path() / "tmp").string()}});
  // Read without waiting, so the removal has to be done by the time Service::Start returns.
  EXPECT_EQ(tempFiles(), 0u) << "the killed conversion's folder is still there";
  EXPECT_THAT(svc_->Stdout() + svc_->Stderr(),
              ::testing::HasSubstr("removed 1 conversion folders"));
  Response again = get(url);
  EXPECT_EQ(again.Status, 200);
  EXPECT_TRUE(again.Body == webp);
}

// A delete answers at once and its file is removed afterwards; a shutdown that begins meanwhile
// gives that removal the rest of its limit instead of cutting it off.
TEST_F(Faults, AShutdownLetsTheCleanupOfADeleteFinishThenExitsZero) {
  const std::string endpoint = std::getenv("QUILLON_TEST_S3_ENDPOINT");
  TcpProxy store(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  // One bucket for both runs, so the second can tell whether the first removed the file.
  const Process::Env env{
      {"MINIO_ENDPOINT", "127.0.0.1:" + std::to_string(store.Port())},
      {"MINIO_BUCKET", "quillon-test-" + std::to_string(::getpid()) + "-cleanup-at-shutdown"}};
  start(env);
  Response stored = upload("documents", FilePart("cv.pdf", "application/pdf", "%PDF-1.4\n%%EOF"));
  ASSERT_EQ(stored.Status, 201) << stored.Body;
  const std::string url(boost::json::parse(stored.Body).at(0).at("url").as_string());
  // The document's path is the uploaded file's URL; that link is what makes deleting the document
  // remove the file from the store.
  auto created = Do(svc_->Port(), "POST", "/api/documents",
                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}},
                    R"({"title":"CV","path":")" + url + R"(","typeOfDocument":"DOCUMENT"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->Status, 200) << created->Body;
  const auto id = boost::json::parse(created->Body).at("id").as_int64();

  store.Pause(true);  // the removal now waits on the store
  // A 200 while the store is paused shows that the answer does not wait for the file's removal.
  EXPECT_EQ(get("/api/documents/" + std::to_string(id), "DELETE").Status, 200);
  svc_->Proc().Signal(SIGINT);
  // Waiting for this message makes the 300 ms below count from a shutdown already under way, not
  // from a signal still being delivered.
  ASSERT_TRUE(svc_->Proc().WaitForStdout("📴 Shutting down, waiting for in-flight requests…\n", 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(svc_->Proc().Poll(), std::nullopt) << "it must wait for the removal";
  store.Pause(false);
  EXPECT_EQ(svc_->Proc().Wait(10s), 0);
  EXPECT_THAT(svc_->Proc().Stderr(), ::testing::Not(::testing::HasSubstr("documents: failed")));

  svc_.reset();
  start(env);
  EXPECT_EQ(get(url).Status, 404);
}

// Clients asking `target` over and over from several threads, recording every status; 0 stands
// for a request that got no answer at all.
class Load {
 public:
  // The threads start at once, each sending its next request only after the last one ended, so at
  // most `threads` are in flight. They capture `this`, so the object must outlive them.
  Load(int port, std::string target, int threads = 8) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, port, target] {
        while (!stop_) {
          std::optional<Response> res;
          try {
            res = Do(port, "GET", target);
          } catch (const std::exception&) {
          }
          // Locked only after the request has ended, so a slow answer does not hold up the other
          // threads or Count().
          std::lock_guard lock(mu_);
          ++seen_[res ? res->Status : 0];
        }
      });
  }
  // Covers a test that leaves early on a failed ASSERT: destroying a thread that is still joinable
  // would end the whole test program.
  ~Load() { Stop(); }
  // Each thread finishes and records its current request before it sees the flag, so the returned
  // counts are final. The lock is taken after the joins because the threads need it to finish.
  // Calling it twice is harmless.
  std::map<int, int> Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    std::lock_guard lock(mu_);
    return seen_;
  }
  int Count(int status) {
    std::lock_guard lock(mu_);
    // Asking for a status not seen yet inserts it with a count of 0, so it also turns up in the
    // map that Stop() returns.
    return seen_[status];
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, int> seen_;
  std::vector<std::thread> threads_;
};

TEST(DatabaseFaults, StoppedUnderLoadAndStartedAgainWithoutARestart) {
  PgCluster pg;
  {
    std::ifstream file(std::string(QUILLON_SOURCE_DIR) + "/db/schema.sql");
    std::stringstream schema;
    schema << file.rdbuf();
    pqxx::connection conn(pg.Dsn());
    // The temporary transaction ends with this statement, which frees the connection for the next
    // one; pqxx allows one at a time.
    pqxx::nontransaction(conn).exec(schema.str());
    pqxx::nontransaction(conn).exec("INSERT INTO categories (title) VALUES ('Tools')");
  }
  auto svc = Service::Start(pg.Dsn());
  Load load(svc->Port(), "/api/categories");
  ASSERT_TRUE(Eventually([&] { return load.Count(200) > 20; }));

  pg.Stop();
  ASSERT_TRUE(Eventually([&] { return load.Count(500) > 20; }));
  EXPECT_EQ(Do(svc->Port(), "GET", "/health")->Status, 503);
  pg.Start();
  // Sampled after the restart, so only growth counts: from 45, recovery needs at least 66 answers
  // with 200.
  const int before = load.Count(200);
  EXPECT_TRUE(Eventually([&] { return load.Count(200) > before + 20; })) << "no recovery";
  std::map<int, int> seen = load.Stop();
  // Status 0 is not accepted here: even while the database is down, each request must get an
  // answer.
  for (const auto& [status, n] : seen)
    EXPECT_TRUE(status == 200 || status == 500) << n << " answers with status " << status;
  EXPECT_EQ(svc->Proc().Poll(), std::nullopt) << "the service must keep running";

  // The pool keeps no more connections than the load needed, and none of the dead ones.
  pqxx::connection conn(pg.Dsn());
  // Counts the whole cluster's client connections except the one asking; the server's background
  // processes are filtered out by type.
  auto open = pqxx::nontransaction(conn)
                  .exec1(
                      "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client "
                      "backend' AND pid <> pg_backend_pid()")[0]
                  .as<int>();
  EXPECT_LE(open, 16);
}

TEST(ShutdownUnderLoad, AnInterruptFinishesWhatIsInFlightAndExitsZero) {
  auto svc = Service::Start(TestDsn());
  Load load(svc->Port(), "/health");
  ASSERT_TRUE(Eventually([&] { return load.Count(200) > 50; }));
  const auto start = std::chrono::steady_clock::now();
  svc->Proc().Signal(SIGINT);
  EXPECT_EQ(svc->Proc().Wait(30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The threads keep asking until this call, even after the process has exited, so entries under 0
  // are expected.
  std::map<int, int> seen = load.Stop();
  // Requests after the listener closed get no answer; every answer given is a whole 200.
  for (const auto& [status, n] : seen)
    EXPECT_TRUE(status == 200 || status == 0) << n << " answers with status " << status;
}

}  // namespace
}  // namespace quillon::testing
