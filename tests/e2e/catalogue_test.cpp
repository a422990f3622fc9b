// Sign-up to administration over HTTP against the built binary and a fresh database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "support/api.hpp"
#include "support/pg.hpp"
#include "support/service.hpp"

namespace quillon::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test gets a database and a service of its own, which is why the tests can expect exact row
// counts and whole lists.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = TestDatabase::Create();
    // A fatal failure in SetUp keeps the test body from running, so no test reaches a null db_ or
    // svc_.
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    svc_ = Service::Start(db_->Dsn());
  }

  // The Authorization field is left out when the token is empty, which is how the tests make an
  // anonymous call. Any status is returned as it came; only a missing answer throws.
  Response call(const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& token = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto res = Do(svc_->Port(), method, target, headers, body);
    if (!res) throw std::runtime_error("no answer to " + method + " " + target);
    return *res;
  }

  std::string adminToken() { return AdminToken(svc_->Port(), *db_); }

  // The first column of the first row, read past the service.
  template <class... Params>
  std::string stored(const std::string& sql, const Params&... params) {
    // exec_params1 throws unless the query gives exactly one row, so a missing row fails the test
    // instead of reading as an empty string.
    pqxx::connection conn(db_->Dsn());
    return pqxx::nontransaction(conn).exec_params1(sql, params...)[0].template as<std::string>();
  }

  // Declared before svc_, so the service is destroyed first and the database after it.
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Service> svc_;
};

TEST_F(Catalogue, RegisterSetsTheRefreshCookieAndNeverShowsThePassword) {
  Response reg =
      call("POST", "/api/auth/register", R"({"email":"a@example.test","password":"12345678"})");
  ASSERT_EQ(reg.Status, 201) << reg.Body;
  auto body = boost::json::parse(reg.Body).as_object();
  EXPECT_EQ(body.at("user").at("roles"), boost::json::parse(R"(["USER"])"));
  EXPECT_THAT(reg.Body, Not(HasSubstr("password")));
  std::string cookie = reg.Header("Set-Cookie");
  // The cookie must carry the same refresh token as the JSON body, followed directly by its Path
  // attribute.
  EXPECT_THAT(cookie, StartsWith("refreshToken=" +
                                 std::string(body.at("refreshToken").as_string()) + "; Path=/; "));
  EXPECT_THAT(cookie, HasSubstr("; HttpOnly; SameSite=Lax"));

  Response again =
      call("POST", "/api/auth/register", R"({"email":"a@example.test","password":"12345678"})");
  // A second sign-up with a taken address is refused, and the refusal must not hand out a session
  // cookie.
  EXPECT_EQ(again.Status, 409);
  EXPECT_EQ(again.Body, "user exist\n");
  EXPECT_FALSE(again.Has("Set-Cookie"));
}

TEST_F(Catalogue, AnAdministratorManagesCategoriesAndStackItems) {
  std::string token = adminToken();

  // The same request is sent first without a token and then with one, so the 401 can be due to
  // nothing but the missing token.
  EXPECT_EQ(call("POST", "/api/categories", R"({"title":"Languages"})").Status, 401);
  Response created = call("POST", "/api/categories", R"({"title":"Languages"})", token);
  ASSERT_EQ(created.Status, 201) << created.Body;
  auto category = boost::json::parse(created.Body).as_object();
  // A new category answers null for its stack, while the list further down answers an array once
  // an item belongs to it.
  EXPECT_TRUE(category.at("stack").is_null());
  std::string id = std::to_string(category.at("id").to_number<std::uint64_t>());

  Response item = call("POST", "/api/stackitems",
                       R"({"title":"C++","icon":"cpp.svg","category":)" + id + "}", token);
  ASSERT_EQ(item.Status, 201) << item.Body;
  EXPECT_EQ(item.Body, "true\n");

  // The category id is part of the body here, so an unknown one is a bad request (400) and not a
  // missing resource (404).
  Response unknown = call("POST", "/api/stackitems", R"({"title":"Go","category":999999})", token);
  EXPECT_EQ(unknown.Status, 400);
  EXPECT_EQ(unknown.Body, "category not exist\n");

  // The item created above still refers to the category, so the deletion is refused. The list read
  // next confirms that both are still there.
  Response in_use = call("DELETE", "/api/categories/" + id, {}, token);
  EXPECT_EQ(in_use.Status, 409);
  EXPECT_EQ(in_use.Body, "category still has stack items\n");

  Response listed = call("GET", "/api/categories");
  ASSERT_EQ(listed.Status, 200);
  auto list = boost::json::parse(listed.Body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("stack").as_array().size(), 1u);

  // Three edges of the id in the path: leading zeros give 404, a sign is refused as invalid, and
  // 18446744073709551615 is the largest unsigned 64-bit number, beyond PostgreSQL's bigint, which
  // ends at 9223372036854775807, and gives 500.
  EXPECT_EQ(call("GET", "/api/categories/007").Status, 404);
  EXPECT_EQ(call("GET", "/api/categories/-1").Body, "invalid id\n");
  EXPECT_EQ(call("GET", "/api/categories/18446744073709551615").Status, 500);

  Response users = call("GET", "/api/users/list", {}, token);
  ASSERT_EQ(users.Status, 200);
  EXPECT_THAT(users.Body, Not(HasSubstr("password")));
  // The service prints its routes on standard output, with the method padded to a fixed width
  // before the path.
  EXPECT_THAT(svc_->Stdout(), HasSubstr(" GET     /users/profile\n"));
}

TEST_F(Catalogue, TextHoldingANulIsRefusedForEveryRecordAndNothingIsStored) {
  const std::string token = adminToken();
  struct Case {
    std::string route, body, field;
  };
  for (
      const Case& c : std::vector<Case>{
          {"/api/categories", R"({"title":"a\u0000b"})", "title"},
          {"/api/stackitems", R"({"title":"C++","icon":"cpp.svg\u0000","category":1})", "icon"},
          {"/api/documents",
           R"({"title":"\u0000CV","path":"/uploads/documents/cv.pdf","typeOfDocument":"DOCUMENT"})",
           "title"},
          {"/api/projects",
           R"({"title":"P","date":"2026-03-01","role":"Dev","isNDA":true,"stack":[],)"
           R"("type":["FRONTEND"],"description":"one\u0000two"})",
           "description"},
          // bcrypt would hash only "pass", and a sign-in would compare only "correct horse".
          {"/api/auth/register", R"({"email":"n@example.test","password":"pass\u0000word"})",
           "password"},
          {"/api/auth/login", R"({"email":"admin@example.test","password":"correct horse\u0000!"})",
           "password"},
      }) {
    Response r = call("POST", c.route, c.body, token);
    // The stack item names category 1, which does not exist, yet 422 is expected and not 400: the
    // text is checked before the category is looked up.
    EXPECT_EQ(r.Status, 422) << c.route;
    // The whole body is compared, so the named field must be the only one reported, as in
    // {"message":"validation failed","fields":{"title":"nonul"}}.
    EXPECT_EQ(r.Body,
              R"({"message":"validation failed","fields":{")" + c.field + R"(":"nonul"}})" + "\n")
        << c.route;
  }
  // The five counts are joined into one text so that a single query covers them. The one user is
  // the administrator made by adminToken; the refused registration added none.
  EXPECT_EQ(stored("SELECT concat_ws(',', (SELECT count(*) FROM categories), "
                   "(SELECT count(*) FROM stack_items), (SELECT count(*) FROM documents), "
                   "(SELECT count(*) FROM projects), (SELECT count(*) FROM users))"),
            "0,0,0,0,1");
  EXPECT_EQ(call("GET", "/api/categories").Body, "[]\n");
}

TEST_F(Catalogue, OtherControlCharactersAreStoredExactlyAsAnswered) {
  const std::string token = adminToken();
  // Holds control bytes, DEL, the line separator U+2028 in UTF-8, and a space and newline at the
  // end, which would be lost if the service trimmed titles.
  const std::string title = "a\x01\tb\x1F\x7F\xE2\x80\xA8 \n";
  // The body is built by the serializer because raw control characters are not allowed inside a
  // JSON string.
  Response created = call("POST", "/api/categories",
                          boost::json::serialize(boost::json::object{{"title", title}}), token);
  ASSERT_EQ(created.Status, 201) << created.Body;
  auto category = boost::json::parse(created.Body);
  // The same title is checked in three places: the creation answer, the table itself, and a later
  // read through the service.
  EXPECT_EQ(category.at("title").as_string(), title);
  const std::string id = std::to_string(category.at("id").to_number<std::uint64_t>());
  EXPECT_EQ(stored("SELECT title FROM categories WHERE id = $1", id), title);
  EXPECT_EQ(boost::json::parse(call("GET", "/api/categories/" + id).Body).at("title").as_string(),
            title);

  // A hex escape takes in as many hex digits as follow it. The letter i is not one, so \x02 ends
  // there; a letter from a to f would have become part of the number.
  const std::string icon = "\x02icon\tsvg";
  ASSERT_EQ(call("POST", "/api/stackitems",
                 boost::json::serialize(boost::json::object{
                     {"title", title}, {"icon", icon}, {"category", std::stoull(id)}}),
                 token)
                .Status,
            201);
  // Title and icon are read in one query, with a bar between them to show where one ends and the
  // other begins.
  EXPECT_EQ(stored("SELECT title || '|' || icon FROM stack_items WHERE category_id = $1", id),
            title + "|" + icon);
}

}  // namespace
}  // namespace quillon::testing
