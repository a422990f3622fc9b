// Hostile input against the built binary: paths that try to leave the store's folders, heads and
// bodies built to exhaust memory, injection strings, and secrets that must never be shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/api.hpp"
#include "support/pg.hpp"
#include "support/service.hpp"

namespace quillon::testing {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = TestDatabase::Create();
    if (!db) throw std::runtime_error(db.error().Message());
    db_ = db->release();
    svc_ = Service::Start(db_->Dsn(), "JWT_SECRET=hostile-secret-5b1e0c\n").release();
    token_ = new std::string(AdminToken(svc_->Port(), *db_, "hostile@example.test"));
  }
  static void TearDownTestSuite() {
    delete token_;
    delete svc_;
    delete db_;
  }

  static Response call(const std::string& method, const std::string& target,
                       const std::string& body = {}, const std::string& type = "application/json",
                       bool admin = true) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", type}};
    if (admin) headers.emplace_back("Authorization", "Bearer " + *token_);
    auto res = Do(svc_->Port(), method, target, headers, body);
    if (!res) throw std::runtime_error("no answer to " + method + " " + target);
    return *res;
  }
  static Response raw(const std::string& request) {
    Connection conn(svc_->Port());
    conn.Send(request);
    auto res = conn.Read();
    if (!res) throw std::runtime_error("no answer");
    return *res;
  }
  static void stillHealthy() {
    auto res = Do(svc_->Port(), "GET", "/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, 200);
  }

  static TestDatabase* db_;
  static Service* svc_;
  static std::string* token_;
};
TestDatabase* Hostile::db_ = nullptr;
Service* Hostile::svc_ = nullptr;
std::string* Hostile::token_ = nullptr;

TEST_F(Hostile, PathsNeverLeaveTheFolders) {
  const std::string webp = MakeWebp();
  Response up = call("POST", "/api/media/upload?folder=photos",
                     FilePart("a.webp", "image/webp", webp) + MultipartEnd(), kMultipartType);
  ASSERT_EQ(up.Status, 201) << up.Body;
  const std::string name(boost::json::parse(up.Body).at(0).at("name").as_string());

  struct Case {
    std::string target;
    int status;
  };
  const std::string forbidden = "Access to this directory is forbidden\n";
  for (const Case& c : {
           Case{"/uploads/%2e%2e/photos/" + name, 403},
           Case{"/uploads/photos/%2E%2e%2F" + name, 403}, Case{"/uploads/photos/..%5c" + name, 403},
           Case{"/uploads/photos/%252e%252e%252f" + name, 404},  // one decoding: a plain name
           // No stored key holds a NUL: not found, as any other name nothing is stored under.
           Case{"/uploads/photos/" + name + "%00", 404},
           // The store refuses so long a key: a failure other than a missing object.
           Case{"/uploads/photos/" + std::string(4000, 'a'), 500},
           Case{"/uploads/photos/" + name + "/", 200},  // cleaned to the same key
           Case{"/uploads//photos/./" + name, 301},     // the router's redirect to the clean path
       }) {
    SCOPED_TRACE(c.target);
    Response r = call("GET", c.target, "", "", false);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    if (c.status == 403) {
      EXPECT_EQ(r.Body, forbidden);
    } else if (c.status == 200) {
      EXPECT_EQ(r.Body, webp);
    }
  }
  for (const Case& c : {
           Case{"/api/media/photos/%2e%2e%2f" + name, 400},
           Case{"/api/media/photos%2f..%2f" + name, 400},
           Case{"/api/media/photos/..%5c" + name, 400},
           Case{"/api/media/photos/sub%5c" + name, 400},
           Case{"/api/media/%2e%2e/photos/" + name, 400},
           Case{"/api/media/photos/" + name + "%00", 404},
           Case{"/api/media/photos/" + std::string(4000, 'a'), 500},
       }) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(call("DELETE", c.target).Status, c.status);
  }
  // None of the attempts touched the stored file.
  EXPECT_EQ(call("GET", "/uploads/photos/" + name, "", "", false).Body, webp);
}

TEST_F(Hostile, InjectionStringsAreStoredAndLookedUpVerbatim) {
  const std::string evil = "x'); DROP TABLE categories; --\"\\ \u00e9";
  Response made =
      call("POST", "/api/categories", boost::json::serialize(boost::json::object{{"title", evil}}));
  ASSERT_THAT(made.Status, AnyOf(200, 201)) << made.Body;
  const auto id = boost::json::parse(made.Body).at("id").to_number<std::uint64_t>();
  Response read = call("GET", "/api/categories/" + std::to_string(id));
  ASSERT_EQ(read.Status, 200);
  EXPECT_EQ(boost::json::parse(read.Body).at("title").as_string(), evil);
  EXPECT_EQ(call("GET", "/api/categories/1%20OR%201=1").Status, 400);
  EXPECT_EQ(call("GET", "/api/categories/" + std::to_string(id) + ";DELETE").Status, 400);
  EXPECT_EQ(call("GET", "/api/categories").Status, 200);  // the table is still there
}

TEST_F(Hostile, CrOrLfNeverReachesAnAnswersHeaders) {
  // A bare CR or another control byte in a header value is refused outright; an obsolete folded
  // line joins its header's value, as the protocol allows.
  for (const std::string bad : {"a\rSet-Cookie: x=1", "a\x01b", "a\x7f"})
    EXPECT_EQ(raw("GET /health HTTP/1.1\r\nHost: t\r\nOrigin: " + bad + "\r\n\r\n").Status, 400);
  Response folded = raw("GET /health HTTP/1.1\r\nHost: t\r\nX-A: a\r\n Set-Cookie: x=1\r\n\r\n");
  EXPECT_EQ(folded.Status, 200);
  EXPECT_FALSE(folded.Has("Set-Cookie"));
  // Encoded line breaks in the path, the query and a file name stay data.
  Response r = call("GET", "/uploads/photos/a%0d%0aSet-Cookie:%20x=1", "", "", false);
  EXPECT_FALSE(r.Has("Set-Cookie"));
  Response up = call("POST", "/api/media/upload?folder=photos%0d%0aX-Evil:%201",
                     FilePart("a.webp", "image/webp", "RIFF") + MultipartEnd(), kMultipartType);
  EXPECT_EQ(up.Status, 400);
  EXPECT_FALSE(up.Has("X-Evil"));
  std::string part =
      "--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename*=UTF-8''a%0D%0AX-Evil%3A%201.webp\r\nContent-Type: image/webp\r\n\r\n" +
      MakeWebp(4) + "\r\n";
  Response named =
      call("POST", "/api/media/upload?folder=photos", part + MultipartEnd(), kMultipartType);
  EXPECT_FALSE(named.Has("X-Evil"));
  EXPECT_THAT(named.Status, AnyOf(201, 400));
}

TEST_F(Hostile, HeadsAndBodiesBuiltToExhaustMemoryAreRefused) {
  EXPECT_EQ(
      raw("GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n")
          .Status,
      431);
  std::string many = "GET /health HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 20000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  Response headers = raw(many + "\r\n");
  EXPECT_THAT(headers.Status, AnyOf(200, 431));
  // A huge bearer token within the head limit is just a bad token.
  Response token = raw("GET /api/users/profile HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                       std::string(900 << 10, 'e') + "." + std::string(10, 'e') + ".e\r\n\r\n");
  EXPECT_EQ(token.Status, 401);

  std::string parts;
  for (int i = 0; i < 5000; ++i)
    parts += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
  Response flood =
      call("POST", "/api/media/upload?folder=photos", parts + MultipartEnd(), kMultipartType);
  EXPECT_EQ(flood.Status, 400);
  EXPECT_EQ(flood.Body, "Bad Request\n");
  std::string endless = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n";
  for (int i = 0; i < 20000; ++i) endless += "X-" + std::to_string(i) + ": v\r\n";
  Response hdrs = call("POST", "/api/media/upload?folder=photos", endless, kMultipartType);
  EXPECT_EQ(hdrs.Status, 400);
  stillHealthy();
}

// Requests refused from their head are answered while the body they announce never comes.
TEST_F(Hostile, RefusedRequestsAreAnsweredWithoutWaitingForTheirBody) {
  const std::string admin = "Authorization: Bearer " + *token_ + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request_line, fields;
    int status;
    std::string body_has;
  };
  const Case cases[] = {
      {"NoToken", "POST /api/projects", json, 401, ""},
      {"InvalidId", "PUT /api/stackitems/abc", json + admin, 400, "invalid id"},
      {"UnknownRoute", "POST /api/nowhere", json, 404, ""},
      {"WrongMethod", "POST /health", json, 405, ""},
      {"SignInFromAnotherSite", "POST /api/auth/login",
       json + "Origin: http://elsewhere.example\r\n", 403, "Forbidden"},
  };
  for (const Case& c : cases) {
    for (std::string_view length : {"100000", "2147483648"}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(length));
      Connection conn(svc_->Port(), std::chrono::seconds(5));
      conn.Send(c.request_line + " HTTP/1.1\r\nHost: t\r\n" + c.fields +
                "Content-Length: " + std::string(length) + "\r\n\r\n");
      auto res = conn.Read();
      ASSERT_TRUE(res);  // within 5 s, where the service would wait a minute for the body
      EXPECT_EQ(res->Status, c.status);
      EXPECT_THAT(res->Body, HasSubstr(c.body_has));
    }
  }
  stillHealthy();
}

// Sign-in bodies are read before a worker is taken, up to the limit and one piece more: at the
// limit they still answer as the JSON reader says, in a valid and in a cut character alike.
TEST_F(Hostile, SignInBodiesReadAheadAnswerAtTheLimit) {
  const std::string head = R"({"email":"a@example.test","password":")";
  std::string text;
  while (head.size() + text.size() + 2 < (1u << 20)) text += "\xC3\xA9";  // é
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"OverTheLimit", head + text + "\xC3\xA9\xC3\xA9\"}", 413, "request body is too large"},
      {"CutCharacterAcrossTheLimit", head + text + "\xC3\xA9\xC3\xA9\xC3\"}", 413,
       "request body is too large"},
      // Read whole: too long a password for the rules, not too large a body.
      {"WithinTheLimit", head + text.substr(0, text.size() - 64) + "\"}", 422, "validation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = call("POST", "/api/auth/login", c.body, "application/json", false);
    EXPECT_EQ(r.Status, c.status) << r.Body.substr(0, 200);
    EXPECT_THAT(r.Body, HasSubstr(c.message));
  }
  stillHealthy();
}

TEST_F(Hostile, LongMultiByteTextNeitherCrashesTheServiceNorChanges) {
  // A sign-in body, needing no token, whose only key is 5,000 three-byte characters: sent in one
  // write, it reaches the JSON reader in chunks that split a character.
  std::string key;
  for (int i = 0; i < 5000; ++i) key += "\xE6\xBC\xA2";  // U+6F22
  const std::string login = "{\"" + key + "\":1}";
  Response refused =
      raw("POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(login.size()) + "\r\n\r\n" + login);
  EXPECT_EQ(refused.Status, 422);
  EXPECT_EQ(refused.Body,
            "{\"message\":\"validation failed\",\"fields\":"
            "{\"email\":\"required\",\"password\":\"required\"}}\n");
  stillHealthy();

  // About 30 KiB of text with no ASCII in it but a few escapes (CJK, kana, curly quotes, dashes,
  // emoji), through a category's title and back: wherever the chunks fall, most split a
  // character.
  const std::string prose =
      "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\x8B\xE3\x81\xAA\xE2\x80\x94\xE2\x80\x9C\xE5\xBC\x95"
      "\xE7\x94\xA8\xE2\x80\x9D\xE2\x80\x98\xE5\x8D\x98\xE2\x80\x99\xE2\x80\x93\xF0\x9F\x98\x80"
      "\xF0\x9F\x8E\x89\xE2\x80\xA6";
  std::string json, title;
  for (int block = 0; block < 2; ++block) {
    for (int i = 0; i < 300; ++i) json += prose;
    for (int i = 0; i < 300; ++i) title += prose;
    json += R"(\u00e9\u2014\ud83d\ude80\"\n)";
    title += "\xC3\xA9\xE2\x80\x94\xF0\x9F\x9A\x80\"\n";
  }
  Response made = call("POST", "/api/categories", "{\"title\":\"" + json + "\"}");
  ASSERT_EQ(made.Status, 201) << made.Body.substr(0, 200);
  const auto created = boost::json::parse(made.Body);
  EXPECT_TRUE(created.at("title").as_string() == title);
  Response read = call("GET", "/api/categories/" + std::to_string(created.at("id").as_int64()));
  ASSERT_EQ(read.Status, 200);
  const std::string stored(boost::json::parse(read.Body).at("title").as_string());
  EXPECT_EQ(stored.size(), title.size());
  EXPECT_TRUE(stored == title);
}

TEST_F(Hostile, SecretsNeverAppearInLogsOrAnswers) {
  const std::string creds = R"({"email":"quiet@example.test","password":"s3cret-passw0rd-77"})";
  Response reg = call("POST", "/api/auth/register", creds, "application/json", false);
  ASSERT_EQ(reg.Status, 201);
  Response login = call("POST", "/api/auth/login", creds, "application/json", false);
  ASSERT_EQ(login.Status, 200);
  auto body = boost::json::parse(login.Body);
  const std::string access(body.at("accessToken").as_string());
  const std::string refresh(body.at("refreshToken").as_string());
  Response renew =
      raw("POST /api/auth/access-token HTTP/1.1\r\nHost: t\r\nCookie: refreshToken=" + refresh +
          "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(renew.Status, 200);
  call("POST", "/api/auth/login", R"({"email":"quiet@example.test","password":"wrong"})",
       "application/json", false);
  call("GET", "/api/users/profile", "", "", true);

  const std::string logs = svc_->Stdout() + svc_->Stderr();
  ASSERT_THAT(logs, HasSubstr("/api/auth/login"));  // the request log is there to search
  for (const std::string& secret :
       {std::string("hostile-secret-5b1e0c"), std::string("s3cret-passw0rd-77"),
        std::string("wrong\""), access, refresh, *token_,
        std::string(std::getenv("QUILLON_TEST_S3_SECRET_KEY"))}) {
    EXPECT_THAT(logs, Not(HasSubstr(secret))) << "a secret in the logs";
  }
  EXPECT_THAT(login.Body + reg.Body, Not(HasSubstr("s3cret-passw0rd-77")));
}

// Password guessing: the limits come from the configuration, a refusal says when to come back,
// and coming back then is admitted.
TEST(HostileGuessing, RefusedSignInsSayHowLongToWait) {
  auto db = TestDatabase::Create();
  ASSERT_TRUE(db) << db.error().Message();
  auto svc = Service::Start((*db)->Dsn(), "LOGIN_FAILURES_PER_EMAIL=2\nLOGIN_FAILURE_WINDOW=2\n");
  const std::vector<std::pair<std::string, std::string>> json = {
      {"Content-Type", "application/json"}};
  const std::string right = R"({"email":"guessed@example.test","password":"correct horse"})";
  const std::string wrong = R"({"email":"guessed@example.test","password":"wrong horse"})";
  auto reg = Do(svc->Port(), "POST", "/api/auth/register", json, right);
  ASSERT_TRUE(reg && reg->Status == 201);
  for (int i = 0; i < 2; ++i) {
    auto res = Do(svc->Port(), "POST", "/api/auth/login", json, wrong);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, 401) << i;
  }
  auto refused = Do(svc->Port(), "POST", "/api/auth/login", json, right);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 429);
  EXPECT_EQ(refused->Body, "too many attempts\n");
  const std::string wait = refused->Header("Retry-After");
  ASSERT_THAT(wait, AnyOf("1", "2"));
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(wait)));
  auto later = Do(svc->Port(), "POST", "/api/auth/login", json, right);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Status, 200) << later->Body;
}

}  // namespace
}  // namespace quillon::testing
