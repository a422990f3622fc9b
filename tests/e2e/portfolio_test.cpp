// Projects and documents over HTTP against the built binary, the real store and a fresh database,
// with the service in a zone other than UTC.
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
namespace json = boost::json;

// Each test gets a new database, a service running in Tokyo time and an admin token. Records are
// made through createProject() and createDocument(), and real files through storedPhoto(), whose
// path goes into those records as it is. Deleting a record starts a file cleanup that ends after
// the answer, so tests wait with eventuallyServed() or eventuallyLogged() before they judge the
// outcome. A few tests open the database directly to check or prepare what HTTP does not show.
class Portfolio : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // Tokyo is nine hours ahead of UTC the whole year, so a time written in the service's zone
    // differs visibly from UTC and the expected offset is fixed.
    svc_ = Service::Start(db_->Dsn(), "", {{"TZ", "Asia/Tokyo"}});
    token_ = AdminToken(svc_->Port(), *db_);
  }

  // Requests carry the admin token unless admin is false, so the public routes are called with
  // false to show that they need no login.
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
    const std::string webp = MakeWebp();
    // Sent through Do() directly because call() would label the form as JSON.
    auto res = Do(svc_->Port(), "POST", "/api/media/upload?folder=photos",
                  {{"Content-Type", kMultipartType}, {"Authorization", "Bearer " + token_}},
                  FilePart("p.webp", "image/webp", webp) + MultipartEnd());
    // Throws because the ASSERT macros cannot be used in a function that returns a value. Callers
    // can rely on getting the path of a stored file.
    if (!res || res->Status != 201) throw std::runtime_error("upload failed");
    // Repeated calls send the same bytes, yet the tests count on each call giving a path of its
    // own.
    return std::string(json::parse(res->Body).at(0).at("url").as_string());
  }
  int served(const std::string& path) { return call("GET", path, "", false).Status; }
  // Cleanup runs after the answer; wait for it to have removed (or kept) the file.
  bool eventuallyServed(const std::string& path, int status) {
    // Waiting for 200 proves little, as a file is still served before the cleanup reaches it. To
    // show that a file was kept, wait for the log line first and then call served().
    return Eventually([&] { return served(path) == status; });
  }
  bool eventuallyLogged(const std::string& text) {
    // This searches the whole error output so far, so the text must be specific enough that an
    // earlier event cannot match it. The tests put the file's path in it.
    return Eventually([&] { return svc_->Stderr().find(text) != std::string::npos; });
  }

  Response createProject(const std::string& title, const json::array& photos,
                         const std::string& type = "FRONTEND") {
    // The fields are filled in as for public work, so a test varies just the title, the photos and
    // the type. Empty photos are accepted on creation, as the tests that expect 201 with them
    // show.
    json::object body{{"title", title},
                      {"date", "2026-03-01"},
                      {"role", "Developer"},
                      {"isNDA", false},
                      {"sourceCode", "/uploads/source-code/app.zip"},
                      {"url", "https://example.test/app"},
                      {"repository", "https://git.example.test/app"},
                      {"photos", photos},
                      {"stack", json::array{}},
                      {"type", json::array{type}}};
    return call("POST", "/api/projects", json::serialize(body));
  }

  std::uint64_t createDocument(const std::string& title, const std::string& path,
                               const std::string& type = "CERTIFICATE") {
    // The path need not name a stored file, and several tests pass one that was never uploaded.
    // Success is 200 here, whereas a new project answers 201.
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
  // The type was stored in upper case and is asked for in lower case, and only the matching one of
  // the two documents may come back.
  Response lower = call("GET", "/api/documents/by-type/certificate", "", false);
  ASSERT_EQ(lower.Status, 200);
  auto list = json::parse(lower.Body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("title").as_string(), "Award");
  // A type outside the known set is answered as a server error and not as an empty list.
  Response unknown = call("GET", "/api/documents/by-type/diploma", "", false);
  EXPECT_EQ(unknown.Status, 500);
  EXPECT_EQ(unknown.Body, "Internal Server Error\n");
  // Id 0 is answered with 200 and an empty record, not with 404.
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
  // The row is inserted directly to give the third document's file a user in the other table: the
  // check for remaining users has to cover project photos as well as documents.
  db_->Apply("INSERT INTO projects (slug, photos) VALUES ('p', '[\"" + own + "\"]')");

  EXPECT_EQ(call("DELETE", "/api/documents/" + std::to_string(first)).Status, 200);
  // The log line shows that the cleanup has made its decision, so the 200 that follows means the
  // file was kept and not merely that it was still waiting.
  EXPECT_TRUE(eventuallyLogged("documents: media \"" + shared + "\" still in use, kept"));
  EXPECT_EQ(served(shared), 200);
  EXPECT_EQ(call("DELETE", "/api/documents/" + std::to_string(third)).Status, 200);
  EXPECT_TRUE(eventuallyLogged("documents: media \"" + own + "\" still in use, kept"));
  EXPECT_EQ(served(own), 200);

  // With the first document gone, the second is the last record naming this file, so the cleanup
  // now removes it.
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

TEST_F(Portfolio, ProjectsKeepTheirSlugDatesAndTheRuleForPublicWork) {
  Response made = createProject("Café Ünïcode & Co", json::array{storedPhoto()});
  ASSERT_EQ(made.Status, 201) << made.Body;
  auto project = json::parse(made.Body);
  const std::string id = std::to_string(project.at("id").to_number<std::uint64_t>());
  // The slug is in lower case without accents, "&" becomes "and", and hyphens stand for the
  // spaces.
  EXPECT_EQ(project.at("slug").as_string(), "cafe-unicode-and-co");
  EXPECT_EQ(project.at("date").as_string(), "2026-03-01T00:00:00Z");

  // Renamed and read back through the database: the slug stays, the date is the same instant
  // written in the service's zone.
  Response renamed = call("PUT", "/api/projects/" + id, R"({"title":"Renamed","url":null})");
  ASSERT_EQ(renamed.Status, 200) << renamed.Body;
  EXPECT_EQ(json::parse(renamed.Body).at("slug").as_string(), "cafe-unicode-and-co");
  // Midnight UTC is 09:00 in Tokyo, so this is the instant from the creation answer with another
  // offset.
  EXPECT_EQ(json::parse(renamed.Body).at("date").as_string(), "2026-03-01T09:00:00+09:00");
  EXPECT_EQ(json::parse(call("GET", "/api/projects/cafe-unicode-and-co", "", false).Body)
                .at("title")
                .as_string(),
            "Renamed");
  // The title differs from both the original and the new one, but it makes the same slug. The
  // conflict therefore rests on the slug, which the rename left in place.
  Response twin = createProject("cafe unicode and co", json::array{});
  EXPECT_EQ(twin.Status, 409);
  EXPECT_EQ(twin.Body, "a project with this title already exists\n");

  // The rule for public work applies to the merged record.
  Response hidden = call("PUT", "/api/projects/" + id, R"({"isNDA":true,"photos":[]})");
  ASSERT_EQ(hidden.Status, 200) << hidden.Body;
  // The request names no photos. It is refused because the stored list is empty, so looking at the
  // sent fields alone would miss it.
  Response opened = call("PUT", "/api/projects/" + id, R"({"isNDA":false})");
  EXPECT_EQ(opened.Status, 422);
  EXPECT_EQ(json::parse(opened.Body).at("message").as_string(),
            "a project that is not under NDA requires: photos");

  Response badType = createProject("Typed", json::array{}, "MOBILE");
  EXPECT_EQ(badType.Status, 500);
  EXPECT_EQ(badType.Body, "Internal Server Error\n");
  Response list = call("GET", "/api/projects", "", false);
  auto items = json::parse(list.Body);
  // Just the first project is counted: neither the twin nor the one with the unknown type may
  // leave a row.
  EXPECT_EQ(items.at("length").as_int64(), 1) << "the refused project was stored";
}

// In an unquoted PostgreSQL array literal a comma splits one type into two, outer spaces and
// quotes are dropped, a backslash vanishes so that BACK\END reads as BACKEND, NULL in either case
// becomes a null element, and an empty text gives an empty array.
TEST_F(Portfolio, ATypeTheArrayLiteralWouldChangeIsRefusedNotStoredAsAnother) {
  // Written unquoted, each would reach the column as other types than the answer named.
  const std::vector<std::string> types{"FRONTEND,BACKEND", " BACKEND",  "BACKEND\n",
                                       "\"BACKEND\"",      "NULL",      "null",
                                       "{BACKEND}",        "BACK\\END", ""};
  // The index gives each title its own slug, so a name conflict cannot stand in for the refusal
  // being tested.
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i]);
    Response made = createProject("Typed " + std::to_string(i), json::array{}, types[i]);
    EXPECT_EQ(made.Status, 500);
    EXPECT_EQ(made.Body, "Internal Server Error\n");
  }
  EXPECT_EQ(json::parse(call("GET", "/api/projects", "", false).Body).at("length").as_int64(), 0);
  // The same call with a plain type succeeds, so the refusals above are due to the type texts.
  ASSERT_EQ(createProject("Typed", json::array{}, "BACKEND").Status, 201);
  pqxx::connection conn(db_->Dsn());
  // Read as text, the column shows its array literal, so one pair of braces around one name proves
  // that a single element was stored.
  EXPECT_EQ(
      pqxx::nontransaction(conn).exec1("SELECT type::text FROM projects")[0].as<std::string>(),
      "{BACKEND}");
}

TEST_F(Portfolio, ProjectsAreListedMostRecentlyUpdatedFirst) {
  ASSERT_EQ(createProject("First", json::array{"/uploads/photos/a.webp"}).Status, 201);
  ASSERT_EQ(createProject("Second", json::array{"/uploads/photos/b.webp"}).Status, 201);
  auto first = json::parse(call("GET", "/api/projects/first", "", false).Body);
  // Second was created last and would lead the list by age. Updating First afterwards must move it
  // to the top, which tells the order by update from the order by creation.
  ASSERT_EQ(call("PUT", "/api/projects/" + std::to_string(first.at("id").as_int64()),
                 R"({"description":"touched"})")
                .Status,
            200);
  auto list = json::parse(call("GET", "/api/projects", "", false).Body);
  ASSERT_EQ(list.at("length").as_int64(), 2);
  EXPECT_EQ(list.at("items").at(0).at("slug").as_string(), "first");
  EXPECT_EQ(list.at("items").at(1).at("slug").as_string(), "second");
}

TEST_F(Portfolio, ADeletedProjectsPhotosAreRemovedUnlessAnotherRecordNamesThem) {
  const std::string shared = storedPhoto(), own = storedPhoto(), gone = storedPhoto();
  // The three photos cover the three outcomes of a cleanup: one is kept for Beta, one is already
  // missing and one is removed. The missing one must not stop the removal of the project's own.
  Response a = createProject("Alpha", json::array{shared, gone, own});
  Response b = createProject("Beta", json::array{shared});
  ASSERT_EQ(a.Status, 201) << a.Body;
  ASSERT_EQ(b.Status, 201) << b.Body;
  ASSERT_EQ(call("DELETE", "/api/media" + gone).Status, 204);  // already gone when Alpha goes

  Response del =
      call("DELETE", "/api/projects/" + std::to_string(json::parse(a.Body).at("id").as_int64()));
  ASSERT_EQ(del.Status, 200) << del.Body;
  EXPECT_TRUE(eventuallyServed(own, 404)) << "the project's own photo stayed";
  EXPECT_TRUE(eventuallyLogged("project: failed to delete photo \"" + gone +
                               "\": media: object not found"));
  // As with documents, the log line comes first so that the 200 after it shows a decision to keep
  // the photo.
  EXPECT_TRUE(eventuallyLogged("project: photo \"" + shared + "\" still in use, kept"));
  EXPECT_EQ(served(shared), 200);

  // Beta was the last project naming the shared photo, so deleting it must take the file too.
  ASSERT_EQ(
      call("DELETE", "/api/projects/" + std::to_string(json::parse(b.Body).at("id").as_int64()))
          .Status,
      200);
  EXPECT_TRUE(eventuallyServed(shared, 404)) << "the last project's photo stayed";
}

TEST_F(Portfolio, ANulInALookupMatchesNothingAsAnyOtherUnknownTextDoes) {
  // This title gives the slug secret-tool, the text that the lookups below would find if they
  // stopped at the NUL.
  ASSERT_EQ(createProject("Secret Tool", json::array{}).Status, 201);
  createDocument("Award", "/uploads/sertificates/b.pdf");
  const std::string photo = storedPhoto();
  // Each cut short at the NUL would name what exists; %01 shows the answer of an unknown text.
  for (const std::string tail : {"%00junk", "%00", "%01junk"}) {
    SCOPED_TRACE(tail);
    Response project = call("GET", "/api/projects/secret-tool" + tail, "", false);
    EXPECT_EQ(project.Status, 404);
    EXPECT_EQ(project.Body, "Not Found\n");
    Response documents = call("GET", "/api/documents/by-type/certificate" + tail, "", false);
    EXPECT_EQ(documents.Status, 500) << "an unknown type is the database's refusal";
    EXPECT_EQ(documents.Body, "Internal Server Error\n");
    Response file = call("GET", photo + tail, "", false);
    EXPECT_EQ(file.Status, 404);
    EXPECT_EQ(file.Body, "404 page not found\n");
    // This is sent with the admin token, so a path cut at the NUL would really delete the photo.
    // The check after the loop shows that it is still there.
    Response removed = call("DELETE", "/api/media" + photo + tail);
    EXPECT_EQ(removed.Status, 404);
    EXPECT_EQ(removed.Body, "media: object not found\n");
  }
  EXPECT_EQ(served(photo), 200);
}

TEST_F(Portfolio, ProjectTextsAreStoredAsAnsweredAndANulIsRefused) {
  // The length is given because a plain literal would end at the NUL: four letters, the NUL and
  // four more make 9.
  Response nul = createProject(std::string("Tool\0junk", 9), json::array{});
  EXPECT_EQ(nul.Status, 422);
  EXPECT_EQ(nul.Body, R"({"message":"validation failed","fields":{"title":"nonul"}})"
                      "\n");
  // Seven letters and the NUL make 8. The error names the element by its index, as type[0].
  Response nul_type = createProject("Typed", json::array{}, std::string("BACKEND\0", 8));
  EXPECT_EQ(nul_type.Body, R"({"message":"validation failed","fields":{"type[0]":"nonul"}})"
                           "\n");
  EXPECT_EQ(json::parse(call("GET", "/api/projects", "", false).Body).at("length").as_int64(), 0);

  // Control characters other than NUL are accepted and must come back unchanged, both in the
  // answer and from the database.
  const std::string title = "Tool\x01\tjunk";
  Response made = createProject(title, json::array{"/uploads/photos/a.webp"});
  ASSERT_EQ(made.Status, 201) << made.Body;
  const std::string id = std::to_string(json::parse(made.Body).at("id").to_number<std::uint64_t>());
  EXPECT_EQ(json::parse(made.Body).at("title").as_string(), title);
  const std::string description = "line\nnext\x1F\ttab";
  Response changed = call("PUT", "/api/projects/" + id,
                          json::serialize(json::object{{"description", description}}));
  ASSERT_EQ(changed.Status, 200) << changed.Body;
  EXPECT_EQ(call("PUT", "/api/projects/" + id, R"({"role":"Dev\u0000","title":"x"})").Body,
            R"({"message":"validation failed","fields":{"role":"nonul"}})"
            "\n");

  pqxx::connection conn(db_->Dsn());
  // exec_params1 throws unless exactly one row comes back, so the checks below always have a row
  // to read.
  auto row = pqxx::nontransaction(conn).exec_params1(
      "SELECT title, description, role FROM projects WHERE id = $1", id);
  EXPECT_EQ(row[0].as<std::string>(), title);
  EXPECT_EQ(row[1].as<std::string>(), description);
  EXPECT_EQ(row[2].as<std::string>(), "Developer") << "the refused update changed the project";
}

}  // namespace
}  // namespace quillon::testing
