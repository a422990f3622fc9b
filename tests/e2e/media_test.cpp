// Uploading, serving and deleting files over HTTP against the built binary and the real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/pg.hpp"
#include "support/service.hpp"

namespace quillon::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kBoundary = "quillon-test-boundary";

std::string makePng() {
  FILE* p = ::popen(
      "ffmpeg -v error -f lavfi -i color=red:s=16x16 -frames:v 1 -f image2pipe -vcodec png - "
      "2>/dev/null",
      "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string filePart(const std::string& name, const std::string& type, const std::string& data) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
}

class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    svc_ = Service::Start(db_->Dsn());
    token_ = adminToken();
  }

  Response call(const std::string& method, const std::string& target, const std::string& body,
                const std::string& content_type, const std::string& token) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto res = Do(svc_->Port(), method, target, headers, body);
    if (!res) throw std::runtime_error("no answer to " + method + " " + target);
    return *res;
  }

  Response upload(const std::string& folder, const std::string& parts) {
    return call("POST", "/api/media/upload?folder=" + folder, parts + "--" + kBoundary + "--\r\n",
                "multipart/form-data; boundary=" + kBoundary, token_);
  }

  std::string adminToken() {
    const std::string creds = R"({"email":"admin@example.test","password":"correct horse"})";
    EXPECT_EQ(call("POST", "/api/auth/register", creds, "application/json", "").Status, 201);
    db_->Apply("UPDATE users SET roles = '{USER,ADMIN}' WHERE email = 'admin@example.test'");
    Response login = call("POST", "/api/auth/login", creds, "application/json", "");
    EXPECT_EQ(login.Status, 200);
    return std::string(boost::json::parse(login.Body).at("accessToken").as_string());
  }

  // The bucket listing straight from the store, to see what an upload left behind.
  std::string bucketListing() {
    std::ifstream env(svc_->Dir().Path() / ".env");
    std::stringstream text;
    text << env.rdbuf();
    std::string s = text.str();
    std::size_t at = s.find("MINIO_BUCKET=") + std::string("MINIO_BUCKET=").size();
    std::string bucket = s.substr(at, s.find('\n', at) - at);
    std::string endpoint = std::getenv("QUILLON_TEST_S3_ENDPOINT");
    int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    auto res = Do(port, "GET", "/" + bucket);
    if (!res) throw std::runtime_error("store did not answer");
    return res->Body;
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Service> svc_;
  std::string token_;
};

TEST_F(Media, AnUploadedPhotoIsServedAsWebpAndDeleted) {
  const std::string png = makePng();
  ASSERT_FALSE(png.empty()) << "ffmpeg could not make the fixture";
  Response up = upload("photos", filePart("shots/Red.png", "image/png", png));
  ASSERT_EQ(up.Status, 201) << up.Body;
  auto list = boost::json::parse(up.Body).as_array();
  ASSERT_EQ(list.size(), 1u);
  const auto& m = list[0].as_object();
  std::string url(m.at("url").as_string());
  EXPECT_THAT(url, MatchesRegex("/uploads/photos/[0-9a-f]{12}\\.webp"));
  EXPECT_EQ(m.at("originalName"), "Red.png");
  EXPECT_EQ(m.at("mimeType"), "image/webp");

  Response got = call("GET", url, "", "", "");
  ASSERT_EQ(got.Status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "image/webp");
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(m.at("size").as_int64()));
  EXPECT_EQ(static_cast<std::int64_t>(got.Body.size()), m.at("size").as_int64());
  EXPECT_EQ(got.Body.compare(0, 4, "RIFF"), 0);

  Response other = call("DELETE", "/api/media" + url + "x", "", "", token_);
  EXPECT_EQ(other.Status, 404);
  EXPECT_EQ(other.Body, "media: object not found\n");
  Response del = call("DELETE", "/api/media" + url, "", "", token_);
  EXPECT_EQ(del.Status, 204);
  EXPECT_TRUE(del.Body.empty());
  Response gone = call("GET", url, "", "", "");
  EXPECT_EQ(gone.Status, 404);
  EXPECT_EQ(gone.Body, "404 page not found\n");
}

TEST_F(Media, ServingRefusesDirectoriesAndTraversal) {
  for (const std::string target :
       {"/uploads", "/uploads/", "/uploads/index.html", "/uploads/photos/..%2F..%2Fx"}) {
    SCOPED_TRACE(target);
    Response r = call("GET", target, "", "", "");
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(r.Body, "Access to this directory is forbidden\n");
  }
  Response missing = call("GET", "/uploads/photos/nothing.webp", "", "", "");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "404 page not found\n");
}

TEST_F(Media, UploadAnswersItsErrors) {
  Response anon = call("POST", "/api/media/upload?folder=photos", "{}", "application/json", "");
  EXPECT_EQ(anon.Status, 401);
  Response json = call("POST", "/api/media/upload?folder=photos", R"({"file":"x"})",
                       "application/json", token_);
  EXPECT_EQ(json.Status, 400);
  EXPECT_EQ(json.Body, "Bad Request\n");
  Response folder = upload("secrets", filePart("a.pdf", "application/pdf", "%PDF-1.4\n"));
  EXPECT_EQ(folder.Status, 400);
  EXPECT_EQ(folder.Body,
            "invalid folder name, expected one of: documents, icon, photos, sertificates, "
            "source-code\n");
  Response none = upload("documents", "");
  EXPECT_EQ(none.Status, 400);
  EXPECT_EQ(none.Body, "no file provided\n");

  // icon takes 2 MiB per upload plus 1 MiB of form overhead; this body passes both.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>" + std::string(3 << 20, ' ');
  Response big = upload("icon", filePart("big.svg", "image/svg+xml", svg));
  EXPECT_EQ(big.Status, 400);
  EXPECT_EQ(big.Body, "file size is too big\n");
  std::string listing = bucketListing();
  EXPECT_THAT(listing, HasSubstr("ListBucketResult"));
  EXPECT_THAT(listing, Not(HasSubstr("<Key>")));
}

TEST(MediaStartup, AnUnreachableStoreEndsTheProcessWithStatusOne) {
  Service svc("DSN=" + TestDsn() + "\nJWT_SECRET=s\nPORT=" + std::to_string(FreePort()) +
                  "\nCLIENT_URL=http://front.test\nMINIO_ENDPOINT=127.0.0.1:" +
                  std::to_string(FreePort()) + "\n",
              {});
  EXPECT_EQ(svc.Proc().Wait(std::chrono::seconds(20)), 1);
  EXPECT_THAT(svc.Stderr(), HasSubstr("media: failed to init object storage: "));
  EXPECT_THAT(svc.Stdout(), Not(HasSubstr("📢")));
}

}  // namespace
}  // namespace quillon::testing
