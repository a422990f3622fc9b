// Serving stored files to download tools and caches: resumed downloads, conditional requests and
// single ranges, driven with curl against the built binary, with the store behind a counting proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/api.hpp"
#include "support/pg.hpp"
#include "support/service.hpp"
#include "support/tcp_proxy.hpp"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

int storePort() {
  const std::string endpoint = std::getenv("QUILLON_TEST_S3_ENDPOINT");
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

// What a curl run printed with -w, and the answer's head and body it wrote to files.
struct Curl {
  // Stays -1 when curl could not be started or did not exit normally.
  int exit = -1;
  std::string out, head, body;
  // The last value of a header in the head, "" when absent.
  std::string Header(std::string_view name) const {
    // Each match overwrites the one before, which is how the last value wins when a header occurs
    // more than once.
    std::string found;
    std::size_t at = 0;
    while (at < head.size()) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      std::string_view line(head.data() + at, end - at);
      // The length test comes first so that the index stays inside the line. The colon test keeps
      // "Content" from matching "Content-Length". The value starts two characters past the name,
      // after the colon and a space.
      if (line.size() > name.size() && line[name.size()] == ':' &&
          strncasecmp(line.data(), name.data(), name.size()) == 0)
        found = std::string(line.substr(name.size() + 2));
      at = end + 2;
    }
    return found;
  }
};

// The service reaches the store only through the counting proxy store_, so BytesToClients tells
// how much the store sent it. The proxy is declared first: its port is known when SetUp starts the
// service, and it is destroyed after the service.
class MediaRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    svc_ = Service::Start(db_->Dsn(), "",
                          {{"MINIO_ENDPOINT", "127.0.0.1:" + std::to_string(store_.Port())}});
    token_ = AdminToken(svc_->Port(), *db_);
  }

  // Returns the path under which the service serves the file, ready to be given to curl(). A
  // status other than 201 throws, as no test can go on without the file.
  std::string upload(const std::string& folder, const std::string& name, const std::string& type,
                     const std::string& bytes) {
    auto res = Do(svc_->Port(), "POST", "/api/media/upload?folder=" + folder,
                  {{"Content-Type", kMultipartType}, {"Authorization", "Bearer " + token_}},
                  FilePart(name, type, bytes) + MultipartEnd(), std::chrono::seconds(60));
    if (!res || res->Status != 201) throw std::runtime_error("upload of " + name + " failed");
    return std::string(boost::json::parse(res->Body).at(0).at("url").as_string());
  }

  // Runs curl on the service's `path` with `args` before the URL; the body goes to `out`.
  Curl curl(const std::string& args, const std::string& path, const fs::path& out) {
    const fs::path head = tmp_.Path() / "head.txt";
    // The command goes through a shell, so `args` must bring its own quoting: the cases put header
    // values in single quotes because entity tags contain double quotes. With -w printing just the
    // status code, `out` ends up as, say, "206".
    const std::string cmd = "curl -s -D '" + head.string() + "' -o '" + out.string() +
                            "' -w '%{http_code}' " + args +
                            " 'http://127.0.0.1:" + std::to_string(svc_->Port()) + path + "'";
    Curl c;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return c;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
    // pclose returns a wait status, from which curl's own exit code has to be extracted, such as
    // 28 for a time-out.
    const int status = ::pclose(p);
    c.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    c.head = ReadFile(head);
    // An answer without a body may leave no output file, which counts as an empty body.
    c.body = fs::exists(out) ? ReadFile(out) : "";
    return c;
  }
  Curl curl(const std::string& args, const std::string& path) {
    const fs::path out = tmp_.Path() / "body.bin";
    // Without this, a run that writes no body would report the previous run's. The resume test
    // calls the other overload, since there the partial file has to survive.
    fs::remove(out);
    return curl(args, path, out);
  }

  static std::string sha256(const fs::path& file) {
    std::string out;
    FILE* p = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
    char buf[128];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    // sha256sum prints the digest, a space and then the file name, so two files compare equal
    // whatever their names.
    return out.substr(0, out.find(' '));
  }

  TcpProxy store_{storePort()};
  TempDir tmp_;
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Service> svc_;
  std::string token_;
};

TEST_F(MediaRanges, CurlResumesAnInterruptedDownloadAndTheStoreSendsOnlyTheRest) {
  const std::int64_t size = 24 << 20;
  const std::string zip = MakeZip(size);
  const std::string url = upload("source-code", "app.zip", "application/zip", zip);
  tmp_.Write("original.zip", zip);

  // Cut off by its own time limit part way through, as a dropped connection would.
  const fs::path file = tmp_.Path() / "app.zip";
  // 4 MiB a second for 2 seconds fetches roughly 8 of the 24 MiB, leaving a real partial file.
  const Curl cut = curl("--limit-rate 4M --max-time 2", url, file);
  EXPECT_EQ(cut.exit, 28) << "curl was meant to time out half way";
  // Where the cut falls varies from run to run, so the expectations below are computed from the
  // size found here. Both bounds must hold, or there would be nothing to resume.
  const std::int64_t had = static_cast<std::int64_t>(fs::file_size(file));
  ASSERT_GT(had, 0);
  ASSERT_LT(had, size);

  const std::int64_t before = store_.BytesToClients();
  // "-C -" makes curl take the offset from the size of the existing file and append to it, so this
  // must be the same path as in the cut run. With 8388608 bytes on disk, the expected header is
  // "bytes 8388608-25165823/25165824".
  const Curl resumed = curl("-C -", url, file);
  const std::int64_t store_sent = store_.BytesToClients() - before;
  EXPECT_EQ(resumed.exit, 0);
  EXPECT_EQ(resumed.out, "206");
  EXPECT_EQ(
      resumed.Header("Content-Range"),
      "bytes " + std::to_string(had) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
  // Comparing whole files reveals a gap or an overlap at the point where the two downloads meet.
  EXPECT_EQ(sha256(file), sha256(tmp_.Path() / "original.zip"));
  // The rest of the object and a few heads: nothing from before the resume point.
  EXPECT_LE(store_sent, size - had + (16 << 10));
}

TEST_F(MediaRanges, AnswersConditionsAndSingleRangesAsCurlAsksThem) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>('a' + i % 26);
  const std::string url =
      upload("source-code", "notes.zip", "application/zip", "PK\x03\x04" + bytes);
  // The four leading bytes make the size 5004 and shift the letters: offset 4 is 'a' and offset 5
  // is 'b', which the small ranges below rely on.
  const std::string all = "PK\x03\x04" + bytes;
  const std::int64_t size = static_cast<std::int64_t>(all.size());

  const Curl full = curl("", url);
  ASSERT_EQ(full.out, "200");
  ASSERT_EQ(full.body, all);
  const std::string etag = full.Header("ETag");
  const std::string modified = full.Header("Last-Modified");
  // The tag must begin with its quote, which rules out a weak "W/" tag. The cases need a strong
  // one: they add "W/" themselves, and If-Range accepts only a strong match.
  EXPECT_THAT(etag, MatchesRegex("\"[^\"]+\""));
  EXPECT_THAT(modified, MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                     "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  EXPECT_EQ(full.Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(full.Header("Accept-Ranges"), "bytes");

  // `args` are curl options, and `range` is the expected Content-Range, where "" means that the
  // header must be absent.
  struct Case {
    std::string name, args, status, body, range;
  };
  const std::string last = std::to_string(size - 1);
  const Case cases[] = {
      {"SameTag", "-H 'If-None-Match: " + etag + "'", "304", "", ""},
      {"SameTagInAList", "-H 'If-None-Match: \"x\", W/" + etag + "'", "304", "", ""},
      // Not curl's -z: curl itself turns a 200 it judges unmodified into a 304.
      {"NotModifiedSince", "-H 'If-Modified-Since: " + modified + "'", "304", "", ""},
      {"TagWinsOverTheDate", "-H 'If-None-Match: \"x\"' -H 'If-Modified-Since: " + modified + "'",
       "200", all, ""},
      {"OneByte", "-r 4-4", "206", "a", "bytes 4-4/" + std::to_string(size)},
      {"LastByte", "-r " + last + "-", "206", all.substr(size - 1),
       "bytes " + last + "-" + last + "/" + std::to_string(size)},
      {"FinalTen", "-r -10", "206", all.substr(size - 10),
       "bytes " + std::to_string(size - 10) + "-" + last + "/" + std::to_string(size)},
      {"PastTheEnd", "-r " + std::to_string(size) + "-", "416", "Range Not Satisfiable\n",
       "bytes */" + std::to_string(size)},
      {"EmptySuffix", "-H 'Range: bytes=-0'", "416", "Range Not Satisfiable\n",
       "bytes */" + std::to_string(size)},
      {"HugeNumbers", "-H 'Range: bytes=99999999999999999999999-'", "416",
       "Range Not Satisfiable\n", "bytes */" + std::to_string(size)},
      {"SeveralRangesGetTheWhole", "-r 0-1,10-11", "200", all, ""},
      {"OtherUnitIsIgnored", "-H 'Range: lines=1-2'", "200", all, ""},
      {"IfRangeHolds", "-r 4-5 -H 'If-Range: " + etag + "'", "206", "ab",
       "bytes 4-5/" + std::to_string(size)},
      {"IfRangeByDate", "-r 4-5 -H 'If-Range: " + modified + "'", "206", "ab",
       "bytes 4-5/" + std::to_string(size)},
      {"IfRangeStale", "-r 4-5 -H 'If-Range: \"old\"'", "200", all, ""},
      {"IfRangeWeak", "-r 4-5 -H 'If-Range: W/" + etag + "'", "200", all, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Curl r = curl(c.args, url);
    EXPECT_EQ(r.out, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Range"), c.range);
    // A 304 repeats the tag and the caching header but carries no length.
    if (c.status == "304") {
      EXPECT_EQ(r.Header("ETag"), etag);
      EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=31536000, immutable");
      EXPECT_EQ(r.Header("Content-Length"), "");
    } else if (c.status != "416") {
      // Content-Length counts the bytes sent, not the file: 1 for OneByte, 5004 for a whole
      // answer.
      EXPECT_EQ(r.Header("ETag"), etag);
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
    }
  }

  // A HEAD says what the GET would, from the metadata, and takes the same conditions.
  const std::int64_t before = store_.BytesToClients();
  // With -I curl also writes the head to its output file, so only the status and headers are
  // compared here, not `body`.
  const Curl head = curl("-I", url);
  const Curl not_modified = curl("-I -H 'If-None-Match: " + etag + "'", url);
  // One bound covers both HEADs together: all the store sent for them must stay under 5004 bytes,
  // so a single pull of the object by either would exceed it.
  EXPECT_LT(store_.BytesToClients() - before, size) << "a HEAD pulled the object";
  EXPECT_EQ(head.out, "200");
  for (const char* name : {"Content-Type", "Content-Length", "ETag", "Last-Modified",
                           "Cache-Control", "Accept-Ranges"})
    EXPECT_EQ(head.Header(name), full.Header(name)) << name;
  EXPECT_EQ(not_modified.out, "304");
}

}  // namespace
}  // namespace quillon::testing
