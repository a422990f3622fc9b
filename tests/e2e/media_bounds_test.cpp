// What a hostile upload or download may cost the service: a converter bounded in memory, and a
// HEAD of a stored file that never pulls the file from the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/api.hpp"
#include "support/huge_png.hpp"
#include "support/pg.hpp"
#include "support/service.hpp"
#include "support/tcp_proxy.hpp"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

int storePort() {
  const std::string endpoint = std::getenv("QUILLON_TEST_S3_ENDPOINT");
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

class MediaBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    fs::create_directory(tmp_.Path() / "tmp");
  }

  // `extra` goes to the .env, after the bucket line this fixture names.
  void start(const std::string& extra, Process::Env env = {}) {
    env["TMPDIR"] = (tmp_.Path() / "tmp").string();
    svc_ = Service::Start(db_->Dsn(), "MINIO_BUCKET=" + bucket_ + "\n" + extra, env);
    if (token_.empty()) token_ = AdminToken(svc_->Port(), *db_);  // later runs share the secret
  }

  // A conversion may queue behind others and ffmpeg starts slowly on a loaded machine: the
  // answers here are about what comes, not how soon.
  Response call(const std::string& method, const std::string& target,
                const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty())
      headers = {{"Content-Type", kMultipartType}, {"Authorization", "Bearer " + token_}};
    auto res = Do(svc_->Port(), method, target, headers, body, std::chrono::seconds(60));
    if (!res) throw std::runtime_error("no answer to " + method + " " + target);
    return *res;
  }
  Response upload(const std::string& folder, const std::string& part) {
    return call("POST", "/api/media/upload?folder=" + folder, part + MultipartEnd());
  }

  std::size_t tempEntries() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp_.Path() / "tmp")) ++n;
    return n;
  }
  std::string bucketListing() {
    auto res = Do(storePort(), "GET", "/" + bucket_);
    if (!res) throw std::runtime_error("store did not answer");
    return res->Body;
  }

  TempDir tmp_;
  std::string bucket_ = [] {
    static int seq = 0;
    return "quillon-bounds-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  }();
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Service> svc_;
  std::string token_;
};

TEST_F(MediaBounds, AConverterPastItsMemoryBoundFailsTheUploadAndLeavesNothing) {
  start("");
  // 1.6 MB of PNG that decodes to 16,000 x 16,000 grey pixels.
  const std::string huge = MakeBlackPng(16000, 16000);
  Response r = upload("photos", FilePart("huge.png", "image/png", huge));
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "Internal Server Error\n");
  EXPECT_EQ(tempEntries(), 0u);
  std::string listing = bucketListing();
  EXPECT_THAT(listing, HasSubstr("ListBucketResult"));
  EXPECT_THAT(listing, Not(HasSubstr("<Key>")));

  // The same bound leaves room for an ordinary picture.
  const std::string png = MakePng();
  Response fine = upload("photos", FilePart("red.png", "image/png", png));
  EXPECT_EQ(fine.Status, 201) << fine.Body;
  EXPECT_EQ(tempEntries(), 0u);

  // The bound is the configured one: a few MiB leave ffmpeg no room to start at all.
  svc_.reset();
  start("FFMPEG_MEMORY_MB=8\n");
  EXPECT_EQ(upload("photos", FilePart("red.png", "image/png", png)).Status, 500);
  EXPECT_EQ(tempEntries(), 0u);
}

TEST_F(MediaBounds, HeadOfAStoredFileAnswersAsGetWithoutPullingIt) {
  TcpProxy store(storePort());
  start("", {{"MINIO_ENDPOINT", "127.0.0.1:" + std::to_string(store.Port())}});
  const std::int64_t size = 24 << 20;
  Response up = upload("source-code", FilePart("app.zip", "application/zip", MakeZip(size)));
  ASSERT_EQ(up.Status, 201) << up.Body;
  const std::string url(boost::json::parse(up.Body).at(0).at("url").as_string());

  std::int64_t before = store.BytesToClients();
  Response head = call("HEAD", url);
  const std::int64_t head_cost = store.BytesToClients() - before;
  before = store.BytesToClients();
  Response get = call("GET", url);
  const std::int64_t get_cost = store.BytesToClients() - before;

  ASSERT_EQ(get.Status, 200);
  EXPECT_EQ(static_cast<std::int64_t>(get.Body.size()), size);
  EXPECT_GE(get_cost, size);
  EXPECT_LT(head_cost, 16 << 10) << "the HEAD pulled the object from the store";
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  auto without_date = [](std::vector<std::pair<std::string, std::string>> headers) {
    std::erase_if(headers, [](const auto& h) { return h.first == "Date"; });
    return headers;
  };
  EXPECT_EQ(without_date(head.Headers), without_date(get.Headers));
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(size));

  Response missing = call("HEAD", "/uploads/source-code/missing.zip");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Header("Content-Length"),
            call("GET", "/uploads/source-code/missing.zip").Header("Content-Length"));
}

}  // namespace
}  // namespace quillon::testing
