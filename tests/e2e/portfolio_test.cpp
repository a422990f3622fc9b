// Projects and documents over HTTP against the built binary, the real store and a fresh database,
// with the service in a zone other than UTC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "support/api.hpp"
#include "support/pg.hpp"
#include "support/service.hpp"

namespace quillon::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace json = boost::json;

class Portfolio : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    svc_ = Service::Start(db_->Dsn(), "", {{"TZ", "Asia/Tokyo"}});
    token_ = AdminToken(svc_->Port(), *db_);
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = {},
                bool admin = true) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    if (admin) headers.emplace_back("Authorization", "Bearer " + token_);
    auto res = Do(svc_->Port(), method, target, headers, body);
    if (!res) throw std::runtime_error("no answer to " + method + " " + target);
    return *res;
  }

  // Stores a small WebP as sent and returns its public path.
  std::string storedPhoto() {
    const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(32, 'w');
    auto res = Do(svc_->Port(), "POST", "/api/media/upload?folder=photos",
                  {{"Content-Type", kMultipartType}, {"Authorization", "Bearer " + token_}},
                  FilePart("p.webp", "image/webp", webp) + MultipartEnd());
    if (!res || res->Status != 201) throw std::runtime_error("upload failed");
    return std::string(json::parse(res->Body).at(0).at("url").as_string());
  }
  int served(const std::string& path) { return call("GET", path, "", false).Status; }
  // Cleanup runs after the answer; wait for it to have removed (or kept) the file.
  bool eventuallyServed(const std::string& path, int status) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
      if (served(path) == status) return true;
    return false;
  }
  bool eventuallyLogged(const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
      if (svc_->Stderr().find(text) != std::string::npos) return true;
    return false;
  }

  std::uint64_t createDocument(const std::string& title, const std::string& path,
                               const std::string& type = "CERTIFICATE") {
    Response r = call(
        "POST", "/api/documents",
        json::serialize(json::object{{"title", title}, {"path", path}, {"typeOfDocument", type}}));
    if (r.Status != 200) throw std::runtime_error("create document: " + r.Body);
    return json::parse(r.Body).at("id").to_number<std::uint64_t>();
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Service> svc_;
  std::string token_;
};

TEST_F(Portfolio, DocumentsReadByTypeInAnyCaseAndTheEmptyEntity) {
  createDocument("Degree", "/uploads/documents/a.pdf", "DOCUMENT");
  createDocument("Award", "/uploads/sertificates/b.pdf");
  Response lower = call("GET", "/api/documents/by-type/certificate", "", false);
  ASSERT_EQ(lower.Status, 200);
  auto list = json::parse(lower.Body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("title").as_string(), "Award");
  Response unknown = call("GET", "/api/documents/by-type/diploma", "", false);
  EXPECT_EQ(unknown.Status, 500);
  EXPECT_EQ(unknown.Body, "Internal Server Error\n");
  Response zero = call("GET", "/api/documents/0", "", false);
  ASSERT_EQ(zero.Status, 200);
  EXPECT_EQ(json::parse(zero.Body).at("id").as_int64(), 0);
  EXPECT_EQ(json::parse(zero.Body).at("title").as_string(), "");
  EXPECT_EQ(call("DELETE", "/api/documents/999").Status, 404);
}

TEST_F(Portfolio, ADeletedDocumentsFileIsRemovedUnlessAnotherRecordNamesIt) {
  const std::string shared = storedPhoto();
  const std::string own = storedPhoto();
  const std::uint64_t first = createDocument("First", shared);
  const std::uint64_t second = createDocument("Second", shared);
  const std::uint64_t third = createDocument("Third", own);
  db_->Apply("INSERT INTO projects (slug, photos) VALUES ('p', '[\"" + own + "\"]')");

  EXPECT_EQ(call("DELETE", "/api/documents/" + std::to_string(first)).Status, 200);
  EXPECT_TRUE(eventuallyLogged("documents: media \"" + shared + "\" still in use, kept"));
  EXPECT_EQ(served(shared), 200);
  EXPECT_EQ(call("DELETE", "/api/documents/" + std::to_string(third)).Status, 200);
  EXPECT_TRUE(eventuallyLogged("documents: media \"" + own + "\" still in use, kept"));
  EXPECT_EQ(served(own), 200);

  EXPECT_EQ(call("DELETE", "/api/documents/" + std::to_string(second)).Status, 200);
  EXPECT_TRUE(eventuallyServed(shared, 404)) << "the last document's file stayed";

  // A file that is already gone: the answer is the same and the failure is only logged.
  const std::uint64_t gone = createDocument("Gone", shared);
  Response del = call("DELETE", "/api/documents/" + std::to_string(gone));
  EXPECT_EQ(del.Status, 200);
  EXPECT_EQ(json::parse(del.Body).at("path").as_string(), shared);
  EXPECT_TRUE(eventuallyLogged("documents: failed to delete media \"" + shared +
                               "\": media: object not found"));
}

}  // namespace
}  // namespace quillon::testing
