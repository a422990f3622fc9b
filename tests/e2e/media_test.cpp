// Uploading, serving and deleting files over HTTP against the built binary and the real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/api.hpp"
#include "support/pg.hpp"
#include "support/service.hpp"

namespace quillon::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Each test gets a new database, a service process started on it and an admin token. Requests go
// out through call(), with upload() wrapping it for multipart forms, while bucketListing() goes
// past the service to the store itself. The tests compare statuses and bodies exactly, and those
// that look for leftover keys need a bucket that starts empty.
class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = TestDatabase::Create();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with svc_
    // still null.
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    svc_ = Service::Start(db_->Dsn());
    // The token needs both the running service and its database, so it is fetched last.
    token_ = AdminToken(svc_->Port(), *db_);
  }

  // An empty content_type or token leaves that header out, which is how the tests send anonymous
  // requests. No answer at all throws, so the test fails there instead of reading an empty result.
  Response call(const std::string& method, const std::string& target, const std::string& body,
                const std::string& content_type, const std::string& token) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto res = Do(svc_->Port(), method, target, headers, body);
    if (!res) throw std::runtime_error("no answer to " + method + " " + target);
    return *res;
  }

  // Takes the parts without the closing boundary and adds it here, so an empty parts string still
  // makes a closed form with no file in it. The folder goes into the query unescaped and must
  // already be fit for a URL.
  Response upload(const std::string& folder, const std::string& parts) {
    return call("POST", "/api/media/upload?folder=" + folder, parts + MultipartEnd(),
                kMultipartType, token_);
  }

  // The bucket listing straight from the store, to see what an upload left behind.
  std::string bucketListing() {
    // The bucket name comes from the .env in the service's own directory, so the service must have
    // been started first.
    std::ifstream env(svc_->Dir().Path() / ".env");
    std::stringstream text;
    text << env.rdbuf();
    std::string s = text.str();
    // The value lies between the key and the end of its line: "MINIO_BUCKET=abc" gives "abc". The
    // key has to be present in the file.
    std::size_t at = s.find("MINIO_BUCKET=") + std::string("MINIO_BUCKET=").size();
    std::string bucket = s.substr(at, s.find('\n', at) - at);
    // The variable must be set and end in a port: "host:9000" gives 9000. Only the port is passed
    // on to Do().
    std::string endpoint = std::getenv("QUILLON_TEST_S3_ENDPOINT");
    int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    auto res = Do(port, "GET", "/" + bucket);
    if (!res) throw std::runtime_error("store did not answer");
    return res->Body;
  }

  // Declared before svc_ so that it is destroyed after it: the service goes away before the
  // database it uses.
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Service> svc_;
  std::string token_;
};

TEST_F(Media, AnUploadedPhotoIsServedAsWebpAndDeleted) {
  const std::string png = MakePng();
  ASSERT_FALSE(png.empty()) << "ffmpeg could not make the fixture";
  // The client's file name carries a directory, which must be gone from the originalName checked
  // below.
  Response up = upload("photos", FilePart("shots/Red.png", "image/png", png));
  ASSERT_EQ(up.Status, 201) << up.Body;
  auto list = boost::json::parse(up.Body).as_array();
  ASSERT_EQ(list.size(), 1u);
  const auto& m = list[0].as_object();
  std::string url(m.at("url").as_string());
  // MatchesRegex has to match the whole string, so the url is a path without a host and can be
  // passed to call() as it is.
  EXPECT_THAT(url, MatchesRegex("/uploads/photos/[0-9a-f]{12}\\.webp"));
  EXPECT_EQ(m.at("originalName"), "Red.png");
  EXPECT_EQ(m.at("mimeType"), "image/webp");

  Response got = call("GET", url, "", "", "");
  ASSERT_EQ(got.Status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "image/webp");
  // The recorded size is that of the converted WebP being served, not of the PNG that was sent.
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(m.at("size").as_int64()));
  EXPECT_EQ(static_cast<std::int64_t>(got.Body.size()), m.at("size").as_int64());
  // A WebP file is a RIFF container, so the first four bytes show that the content was converted
  // and not just relabelled.
  EXPECT_EQ(got.Body.compare(0, 4, "RIFF"), 0);

  // A name one letter too long must miss. The 204 that follows shows that this attempt left the
  // real object in place.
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
  // The last target climbs nowhere, yet the two dots inside its name are enough for a refusal. In
  // the one before it, %2F is an escaped slash.
  for (const std::string target : {"/uploads", "/uploads/", "/uploads/index.html",
                                   "/uploads/photos/..%2F..%2Fx", "/uploads/photos/a..b.webp"}) {
    SCOPED_TRACE(target);
    Response r = call("GET", target, "", "", "");
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(r.Body, "Access to this directory is forbidden\n");
  }
  // A well-formed name that is not stored gets 404, so the 403 answers above come from the shape
  // of the path.
  Response missing = call("GET", "/uploads/photos/nothing.webp", "", "", "");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "404 page not found\n");
}

TEST_F(Media, UploadAnswersItsErrors) {
  Response anon = call("POST", "/api/media/upload?folder=photos", "{}", "application/json", "");
  EXPECT_EQ(anon.Status, 401);
  // The token is valid here, so the 400 is about the request itself and not about who sent it.
  Response json = call("POST", "/api/media/upload?folder=photos", R"({"file":"x"})",
                       "application/json", token_);
  EXPECT_EQ(json.Status, 400);
  EXPECT_EQ(json.Body, "Bad Request\n");
  Response folder = upload("secrets", FilePart("a.pdf", "application/pdf", "%PDF-1.4\n"));
  EXPECT_EQ(folder.Status, 400);
  EXPECT_EQ(folder.Body,
            "invalid folder name, expected one of: documents, icon, photos, sertificates, "
            "source-code\n");
  Response none = upload("documents", "");
  EXPECT_EQ(none.Status, 400);
  EXPECT_EQ(none.Body, "no file provided\n");

  // icon takes 2 MiB per upload plus 1 MiB of form overhead; this body passes both.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>" + std::string(3 << 20, ' ');
  // The two allowances make 3 MiB, or 3,145,728 bytes. The padding alone is that long, so the
  // markup and the form lines push the body over.
  Response big = upload("icon", FilePart("big.svg", "image/svg+xml", svg));
  EXPECT_EQ(big.Status, 400);
  EXPECT_EQ(big.Body, "file size is too big\n");
  std::string listing = bucketListing();
  // Checked first because an error answer from the store would hold no Key element either and
  // would pass the next check.
  EXPECT_THAT(listing, HasSubstr("ListBucketResult"));
  EXPECT_THAT(listing, Not(HasSubstr("<Key>")));
}

TEST_F(Media, TheBodyLimitCoversAllFilesTogether) {
  // Each 10 MiB photo is within the folder's limit; three in one body exceed it.
  std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(10 << 20, 'j');
  std::string parts;
  for (int i = 0; i < 3; ++i)
    parts += FilePart("p" + std::to_string(i) + ".jpg", "image/jpeg", jpeg);
  // The photos alone come to a little over 31,457,280 bytes, before the form lines are added.
  Response r = upload("photos", parts);
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, "file size is too big\n");
  // The refusal covers the whole body, so not even the first photo is stored, unlike the failure
  // in the next test.
  EXPECT_THAT(bucketListing(), Not(HasSubstr("<Key>")));
}

TEST_F(Media, AFailingFileEndsTheUploadAndKeepsTheFilesBeforeIt) {
  std::string webp = MakeWebp(64);
  // The second part is named .png but starts with the ZIP signature, so it fails the content check
  // after the first part has passed.
  std::string parts = FilePart("first.webp", "image/webp", webp) +
                      FilePart("second.png", "image/png", "PK\x03\x04 not a picture");
  Response r = upload("Photos", parts);
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, "file content does not match its extension\n");
  std::string listing = bucketListing();
  EXPECT_THAT(listing, MatchesRegex(".*<Key>photos/[0-9a-f]{12}\\.webp</Key>.*"));
  // Starting one character past the first Key tag hides that tag from the search, so a hit would
  // mean a second stored object.
  EXPECT_THAT(listing.substr(listing.find("<Key>") + 1), Not(HasSubstr("<Key>")));

  // This part has a file name and PDF content, but its form field is called "upload", and such a
  // part does not count as a file.
  Response other = upload("documents", "--" + kBoundary +
                                           "\r\nContent-Disposition: form-data; name=\"upload\"; "
                                           "filename=\"a.pdf\"\r\n\r\n%PDF-1.4\r\n");
  EXPECT_EQ(other.Status, 400);
  EXPECT_EQ(other.Body, "no file provided\n");
}

TEST_F(Media, FilesAreStoredAsSentWhereNoConversionApplies) {
  struct Case {
    std::string folder, file, type, data, nameRe, mime;
  };
  // The PDF goes up with an upper-case extension and a generic type, yet must come back as .pdf
  // and application/pdf.
  for (const Case& c : {
           Case{"PHOTOS", "pic.webp", "image/webp", MakeWebp(), "[0-9a-f]{12}\\.webp",
                "image/webp"},
           Case{"documents", "CV.PDF", "application/octet-stream", "%PDF-1.7\n%binary\n",
                "[0-9a-f]{12}\\.pdf", "application/pdf"},
       }) {
    SCOPED_TRACE(c.file);
    Response up = upload(c.folder, FilePart(c.file, c.type, c.data));
    ASSERT_EQ(up.Status, 201) << up.Body;
    boost::json::value list = boost::json::parse(up.Body);
    // m refers into list, so the parsed value needs a variable that outlives the checks.
    const auto& m = list.as_array().at(0).as_object();
    EXPECT_THAT(std::string(m.at("name").as_string()), MatchesRegex(c.nameRe));
    EXPECT_EQ(m.at("mimeType").as_string(), c.mime);
    EXPECT_EQ(m.at("size").as_int64(), static_cast<std::int64_t>(c.data.size()));
    Response got = call("GET", std::string(m.at("url").as_string()), "", "", "");
    EXPECT_EQ(got.Status, 200);
    EXPECT_EQ(got.Body, c.data);
    EXPECT_EQ(got.Header("Content-Type"), c.mime);
  }
}

TEST_F(Media, ServedPagesAreSandboxedAndEveryAnswerIsNosniff) {
  const std::string policy =
      "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";
  struct Case {
    std::string folder, file, data, type, policy;
  };
  // An empty policy marks a type served without the sandbox. SVG and HTML can run scripts in a
  // browser and must get it.
  for (const Case& c : {
           Case{"icon", "logo.svg",
                R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8">)"
                R"(<script>alert(1)</script></svg>)",
                "image/svg+xml", policy},
           Case{"documents", "page.html",
                "<!DOCTYPE html><title>page</title><script>alert(1)</script>",
                "text/html; charset=utf-8", policy},
           Case{"documents", "cv.pdf", "%PDF-1.7\n%binary\n", "application/pdf", ""},
       }) {
    SCOPED_TRACE(c.file);
    // The upload names a generic type for each case, so the Content-Type checked below cannot be
    // an echo of the client's.
    Response up = upload(c.folder, FilePart(c.file, "application/octet-stream", c.data));
    ASSERT_EQ(up.Status, 201) << up.Body;
    std::string url(boost::json::parse(up.Body).as_array().at(0).at("url").as_string());

    Response got = call("GET", url, "", "", "");
    EXPECT_EQ(got.Status, 200);
    EXPECT_EQ(got.Body, c.data);
    // HEAD goes over a raw connection because the test must see what follows the headers: the peer
    // has to close without sending a body, although Content-Length still gives the full size.
    Connection conn(svc_->Port());
    conn.Send("HEAD " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto head = conn.Read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Status, 200);
    EXPECT_TRUE(conn.PeerClosed()) << "HEAD answer carried a body";
    for (const Response* r : {&got, &*head}) {
      EXPECT_EQ(r->Header("Content-Type"), c.type);
      EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.data.size()));
      EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r->Header("Content-Security-Policy"), c.policy);
    }
  }
  // Refusals and misses keep nosniff but carry no policy, even under an .html name.
  for (const std::string target :
       {"/uploads/documents/missing.html", "/uploads/", "/uploads/documents/a..html"}) {
    SCOPED_TRACE(target);
    Response r = call("GET", target, "", "", "");
    EXPECT_THAT(r.Status, ::testing::AnyOf(403, 404));
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Security-Policy"), "");
  }
}

TEST_F(Media, AnArchiveLargerThanTheMemoryBudgetRoundTripsByteForByte) {
  // 40 MiB goes past the parser's 32 MiB in memory, so it travels through a spool file.
  const std::string zip = MakeZip(40 << 20);
  Response up = upload("source-code", FilePart("app.zip", "application/zip", zip));
  ASSERT_EQ(up.Status, 201) << up.Body;
  boost::json::value list = boost::json::parse(up.Body);
  const auto& m = list.as_array().at(0).as_object();
  EXPECT_EQ(m.at("size").as_int64(), static_cast<std::int64_t>(zip.size()));
  EXPECT_EQ(m.at("mimeType"), "application/zip");
  Response got = call("GET", std::string(m.at("url").as_string()), "", "", "");
  ASSERT_EQ(got.Status, 200);
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(zip.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 40 MiB strings.
  EXPECT_TRUE(got.Body == zip) << "served bytes differ from the upload";
}

TEST_F(Media, DeleteTakesTheStoredPathInItsRecordedForms) {
  std::string webp = MakeWebp();
  // Both forms name the same object, with and without the uploads prefix. The photo is uploaded
  // anew on each pass because the delete removes it.
  for (const std::string prefix : {"uploads/photos/", "photos/"}) {
    SCOPED_TRACE(prefix);
    Response up = upload("photos", FilePart("a.webp", "image/webp", webp));
    ASSERT_EQ(up.Status, 201) << up.Body;
    std::string name(boost::json::parse(up.Body).as_array().at(0).at("name").as_string());
    EXPECT_EQ(call("DELETE", "/api/media/" + prefix + name, "", "", token_).Status, 204);
    Response again = call("DELETE", "/api/media/" + prefix + name, "", "", token_);
    EXPECT_EQ(again.Status, 404);
    EXPECT_EQ(again.Body, "media: object not found\n");
  }
  struct Case {
    std::string path, body;
  };
  // The name in the last case is well formed, so only its folder can be refused, with a message of
  // its own.
  for (const Case& c : {
           Case{"photos", "invalid file name\n"},
           Case{"", "invalid file name\n"},
           Case{"photos/nested/a.webp", "invalid file name\n"},
           Case{"photos/a..webp", "invalid file name\n"},
           Case{"secrets/a.webp", "invalid folder name\n"},
       }) {
    SCOPED_TRACE(c.path);
    Response r = call("DELETE", "/api/media/" + c.path, "", "", token_);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body, c.body);
  }
  // No such file is stored, yet the answer without a token is 401 and not 404.
  EXPECT_EQ(call("DELETE", "/api/media/photos/a.webp", "", "", "").Status, 401);
}

// Media is not used here, since its SetUp needs a service that comes up. The store's port is one
// that FreePort() found unused, so the connection at startup has to fail.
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
