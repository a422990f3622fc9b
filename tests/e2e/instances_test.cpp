// Two instances of the built binary on one database and one bucket, as behind a load balancer:
// what one does, the other sees at once, and races between them leave one consistent result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <future>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "support/api.hpp"
#include "support/pg.hpp"
#include "support/service.hpp"

namespace quillon::testing {
namespace {

namespace json = boost::json;

// Each test gets its own pair of service processes, started on the same database and the same
// bucket. Members are destroyed in reverse order of declaration, so both services go before the
// database handle they were started from.
class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // The process id keeps test processes that run at the same time on different bucket names.
    // Both services must get the identical line, since the photo test uploads through one and
    // reads through the other.
    const std::string bucket =
        "MINIO_BUCKET=quillon-test-shared-" + std::to_string(::getpid()) + "\n";
    a_ = Service::Start(db_->Dsn(), bucket);
    b_ = Service::Start(db_->Dsn(), bucket);
    // The token is obtained through a_ alone, yet the tests send it to b_ as well, so both
    // instances have to accept it.
    token_ = AdminToken(a_->Port(), *db_);
  }

  // Throws when no answer comes, because the ASSERT macros cannot be used in a function that
  // returns a value. With `admin` false the Authorization header is left out.
  Response call(const Service& at, const std::string& method, const std::string& target,
                const std::string& body = {}, bool admin = true) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    if (admin) headers.emplace_back("Authorization", "Bearer " + token_);
    auto res = Do(at.Port(), method, target, headers, body);
    if (!res) throw std::runtime_error("no answer to " + method + " " + target);
    return *res;
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Service> a_, b_;
  std::string token_;
};

TEST_F(Instances, AWriteThroughOneIsReadThroughTheOtherAtOnce) {
  Response made = call(*a_, "POST", "/api/categories", R"({"title":"Tools"})");
  ASSERT_EQ(made.Status, 201) << made.Body;
  // to_number converts from whichever integer kind the parser chose; Boost.JSON holds a small
  // positive id as signed, where as_uint64 would throw.
  const std::string id = std::to_string(json::parse(made.Body).at("id").to_number<std::uint64_t>());
  Response seen = call(*b_, "GET", "/api/categories/" + id, "", false);
  ASSERT_EQ(seen.Status, 200);
  EXPECT_EQ(json::parse(seen.Body).at("title").as_string(), "Tools");

  // Now the write goes through b_ and the read through a_, so a copy kept by the instance that
  // created the category would show up as "Tools".
  ASSERT_EQ(call(*b_, "PUT", "/api/categories/" + id, R"({"title":"Kit"})").Status, 200);
  EXPECT_EQ(json::parse(call(*a_, "GET", "/api/categories/" + id, "", false).Body)
                .at("title")
                .as_string(),
            "Kit");
  ASSERT_EQ(call(*a_, "DELETE", "/api/categories/" + id).Status, 200);
  EXPECT_EQ(call(*b_, "GET", "/api/categories", "", false).Body, "[]\n");
}

TEST_F(Instances, OneAddressRegisteredAtBothAtOnceMakesOneUser) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string email = "twice" + std::to_string(round) + "@example.test";
    const std::string body = R"({"email":")" + email + R"(","password":"correct horse"})";
    // The async policy gives each request its own thread; the default policy could defer both
    // until get() and run them one after the other. The captured references stay valid because
    // both futures are collected within the round.
    auto at = [&](const Service& s) {
      return std::async(std::launch::async, [&s, &body] {
        return Do(s.Port(), "POST", "/api/auth/register", {{"Content-Type", "application/json"}},
                  body);
      });
    };
    auto first = at(*a_);
    auto second = at(*b_);
    auto x = first.get();
    auto y = second.get();
    ASSERT_TRUE(x && y);
    // Either instance may win the race, so the statuses are sorted: 409 then 201 compares the same
    // as 201 then 409.
    std::vector<int> statuses{x->Status, y->Status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{201, 409})) << x->Body << " / " << y->Body;
    // The statuses alone do not show what was stored, so the rows are counted in the database
    // itself.
    pqxx::connection conn(db_->Dsn());
    pqxx::nontransaction tx(conn);
    EXPECT_EQ(tx.exec1("SELECT count(*) FROM users WHERE email = " + tx.quote(email))[0].as<int>(),
              1);
  }
}

TEST_F(Instances, ASharedPhotoStaysUntilTheLastProjectGoesWhicheverInstanceDeletes) {
  auto up = Do(a_->Port(), "POST", "/api/media/upload?folder=photos",
               {{"Content-Type", kMultipartType}, {"Authorization", "Bearer " + token_}},
               FilePart("p.webp", "image/webp", MakeWebp()) + MultipartEnd());
  ASSERT_TRUE(up && up->Status == 201);
  const std::string photo(json::parse(up->Body).at(0).at("url").as_string());
  // Creates a project that refers to the one uploaded photo and returns its id. It is called once
  // per instance, so a_ must later take account of a project it did not create.
  auto project = [&](const Service& at, const std::string& title) {
    json::object body{{"title", title},
                      {"date", "2026-03-01"},
                      {"role", "Developer"},
                      {"isNDA", true},
                      {"photos", json::array{json::value(photo)}},
                      {"stack", json::array{}},
                      {"type", json::array{"FRONTEND"}}};
    Response r = call(at, "POST", "/api/projects", json::serialize(body));
    if (r.Status != 201) throw std::runtime_error("create project: " + r.Body);
    return std::to_string(json::parse(r.Body).at("id").to_number<std::uint64_t>());
  };
  const std::string first = project(*a_, "First");
  const std::string second = project(*b_, "Second");

  ASSERT_EQ(call(*a_, "DELETE", "/api/projects/" + first).Status, 200);
  // The log line shows that a_ has already decided about the photo. Without waiting for it, the
  // 200 below could merely mean that the deletion had not happened yet.
  EXPECT_TRUE(Eventually([&] {
    return a_->Stderr().find("photo \"" + photo + "\" still in use, kept") != std::string::npos;
  }));
  EXPECT_EQ(call(*b_, "GET", photo, "", false).Status, 200);

  ASSERT_EQ(call(*b_, "DELETE", "/api/projects/" + second).Status, 200);
  // The photo may go after the DELETE is answered, hence the polling; it asks a_, although b_ did
  // the deleting.
  EXPECT_TRUE(Eventually([&] { return call(*a_, "GET", photo, "", false).Status == 404; }))
      << "the last project's photo stayed";
}

}  // namespace
}  // namespace quillon::testing
