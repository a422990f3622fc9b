/*
 * Pins the JSON that entities turn into: key order, escaping, time offsets, and the difference
 * between a null list and an empty one. Tests fill an entity by hand and pass it to Body, which
 * writes it through res::Json into a recorder, and then compare the text. One test instead walks
 * the tree from res::ToJson, and another has WritersAgree compare the two writers on awkward
 * values. The time zone is set once before the first test of the suite, and the expected offsets
 * depend on it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "internal/models/models.hpp"
#include "pkg/res/res.hpp"
#include "support/json_writers.hpp"
#include "support/recorder.hpp"

namespace quillon::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What a default-constructed Timestamp prints. It keeps the Z even though the suite runs in a
// local zone, so an unset time is not shifted.
constexpr const char* kUnset = "0001-01-01T00:00:00Z";

// Entity timestamps read back from the database are shown in the local zone.
class ModelsJsonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // tzset makes the C library read TZ again, so both calls must come before a time is formatted.
    // Berlin has summer time, so the expected texts can show both +01:00 and +02:00.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  static std::string Body(const auto& entity) {
    // Returns the raw response body, including the newline that res::Json puts after the value,
    // which is why exact comparisons end in "\n".
    testing::Recorder w;
    res::Json(w, entity, 200);
    return w.Body();
  }
};

TEST_F(ModelsJsonTest, UserNeverCarriesPassword) {
  User u;
  u.ID = 3;
  // 1714551630 seconds is 08:20:30 UTC on 1 May 2024, shown as 10:20:30+02:00 in summer time. The
  // second value is midnight UTC on 1 January, shown as 01:00:00+01:00 in winter time.
  u.CreatedAt = Timestamp::FromUnixMicros(1'714'551'630'123'456);
  u.UpdatedAt = Timestamp::FromUnix(1'704'067'200, 0, true);
  u.Email = "ada@example.com";
  u.Password = "$2a$10$hash";
  u.Name = "Ada";
  u.AvatarPath = "/uploads/avatars/a.webp";
  u.Roles = std::vector<enums::Role>{enums::RoleUser, enums::RoleAdmin};
  const std::string body = Body(u);
  EXPECT_EQ(body,
            R"({"id":3,"createdAt":"2024-05-01T10:20:30.123456+02:00",)"
            R"("updatedAt":"2024-01-01T01:00:00+01:00","email":"ada@example.com","name":"Ada",)"
            R"("avatarPath":"/uploads/avatars/a.webp","roles":["USER","ADMIN"]})"
            "\n");
  // The exact comparison already covers this, but these two checks still catch a leaked key or
  // hash if the expected text is ever edited along with the entity.
  EXPECT_THAT(body, Not(HasSubstr("password")));
  EXPECT_THAT(body, Not(HasSubstr("$2a$")));
  // The member stays for the repository and the sign-in check.
  EXPECT_EQ(u.Password, "$2a$10$hash");
}

TEST_F(ModelsJsonTest, EmptyUserWritesEveryFieldWithNullRoles) {
  EXPECT_EQ(Body(User{}), std::string(R"({"id":0,"createdAt":")") + kUnset + R"(","updatedAt":")" +
                              kUnset +
                              R"(","email":"","name":"","avatarPath":"","roles":null})"
                              "\n");
  User with_empty_roles;
  // emplace makes the list present but empty, which is written as [], while the default absent
  // list is written as null.
  with_empty_roles.Roles.emplace();
  EXPECT_THAT(Body(with_empty_roles), HasSubstr(R"("roles":[])"));
}

TEST_F(ModelsJsonTest, CategoryStackIsNullUntilLoaded) {
  Category c;
  c.ID = 1;
  c.Title = "Languages";
  EXPECT_THAT(Body(c), HasSubstr(R"("title":"Languages","stack":null})"));
  // Loaded with no rows differs from not loaded: the key stays in both cases, but the value
  // changes from null to [].
  c.StackItems = std::vector<StackItem>{};
  EXPECT_THAT(Body(c), HasSubstr(R"("title":"Languages","stack":[]})"));
}

TEST_F(ModelsJsonTest, StackItemWithoutLoadedCategoryWritesEmptyCategory) {
  StackItem s;
  s.ID = 4;
  s.Title = "Go";
  s.Icon = "go.svg";
  // Only the foreign key is set. The nested category still prints id 0, so the writer does not
  // copy 9 into it, and clients must read categoryId when the category was not loaded.
  s.CategoryID = 9;
  EXPECT_EQ(Body(s), std::string(R"({"id":4,"createdAt":")") + kUnset + R"(","updatedAt":")" +
                         kUnset + R"(","title":"Go","icon":"go.svg","projects":null,)" +
                         R"("category":{"id":0,"createdAt":")" + kUnset + R"(","updatedAt":")" +
                         kUnset + R"(","title":"","stack":null},"categoryId":9})" + "\n");
}

TEST_F(ModelsJsonTest, ProjectWithPreloadedStack) {
  StackItem go;  // as a preload reads it: only the selected columns
  go.ID = 4;
  go.Title = "Go";
  go.Icon = "go.svg";
  go.CategoryID = 9;

  Project p;
  p.ID = 7;
  // Fractions lose their trailing zeros: 100000000 ns prints as .1 and 120000000 ns as .12. The
  // date on the next lines is built in UTC and so ends in Z rather than a local offset.
  p.CreatedAt = Timestamp::FromUnix(1'714'551'630, 100'000'000, true);
  p.UpdatedAt = Timestamp::FromUnix(1'714'551'630, 120'000'000, true);
  p.Date = Timestamp::MidnightUTC(2024, 2, 29);
  p.Slug = "site";
  p.Description = "a <b>site</b> & more";
  p.SourceCode = "/uploads/source/site.zip";
  p.Repository = "https://example.com/r";
  p.Title = "Site";
  p.IsNDA = true;
  p.Role = "author";
  p.URL = "https://example.com";
  p.Type = std::vector<enums::ProjectType>{enums::ProjectTypeBackend, enums::ProjectTypeFrontend};
  p.Photos = std::vector<std::string>{"/uploads/p/1.webp"};
  p.Stack = std::vector<StackItem>{go};
  EXPECT_EQ(Body(p),
            R"({"id":7,"createdAt":"2024-05-01T10:20:30.1+02:00",)"
            R"("updatedAt":"2024-05-01T10:20:30.12+02:00","date":"2024-02-29T00:00:00Z",)"
            R"("slug":"site","description":"a \u003cb\u003esite\u003c/b\u003e \u0026 more",)"
            R"("sourceCode":"/uploads/source/site.zip","repository":"https://example.com/r",)"
            R"("title":"Site","isNDA":true,"role":"author","url":"https://example.com",)"
            R"("type":["BACKEND","FRONTEND"],"photos":["/uploads/p/1.webp"],)"
            R"("stack":[{"id":4,"createdAt":"0001-01-01T00:00:00Z",)"
            R"("updatedAt":"0001-01-01T00:00:00Z","title":"Go","icon":"go.svg",)"
            R"("projects":null,"category":{"id":0,"createdAt":"0001-01-01T00:00:00Z",)"
            R"("updatedAt":"0001-01-01T00:00:00Z","title":"","stack":null},"categoryId":9}]})"
            "\n");
}

TEST_F(ModelsJsonTest, EmptyProjectListsAreNull) {
  EXPECT_THAT(Body(Project{}),
              HasSubstr(R"("isNDA":false,"role":"","url":"","type":null,"photos":null,)"
                        R"("stack":null})"));
}

TEST_F(ModelsJsonTest, RelatedEntitiesAreWrittenAsDeepAsLoaded) {
  // Built from the innermost entity outwards, because putting an entity in a vector copies it. A
  // change to leaf after it is placed in project.Stack would not reach the output.
  Category inner;
  inner.ID = 2;
  inner.Title = "Inner";
  StackItem leaf;
  leaf.ID = 5;
  leaf.Category = inner;
  leaf.CategoryID = 2;
  Project project;
  project.ID = 6;
  project.Stack = std::vector<StackItem>{leaf};
  StackItem item;
  item.ID = 4;
  item.Projects = std::vector<Project>{project};
  Category outer;
  outer.ID = 1;
  outer.StackItems = std::vector<StackItem>{item};

  boost::json::value v = res::ToJson(outer);
  // Follows outer, item, project and leaf. Below that, the lists that were never loaded end the
  // nesting with null.
  const auto& leaf_json = v.at("stack").at(0).at("projects").at(0).at("stack").at(0);
  // as_uint64 throws unless the number is stored as unsigned, so this also pins the number kind in
  // the tree.
  EXPECT_EQ(leaf_json.at("id").as_uint64(), 5u);
  EXPECT_EQ(leaf_json.at("category").at("title").as_string(), "Inner");
  EXPECT_TRUE(leaf_json.at("category").at("stack").is_null());
  EXPECT_TRUE(leaf_json.at("projects").is_null());
}

TEST_F(ModelsJsonTest, Document) {
  Document d;
  d.ID = 8;
  d.Title = "Cert";
  d.Path = "/uploads/documents/c.pdf";
  d.Type = enums::DocumentTypeCertificate;
  EXPECT_EQ(Body(d), std::string(R"({"id":8,"createdAt":")") + kUnset + R"(","updatedAt":")" +
                         kUnset +
                         R"(","title":"Cert","path":"/uploads/documents/c.pdf",)"
                         R"("type":"CERTIFICATE"})"
                         "\n");
}

// A bare vector has no null state, so no rows give [] and not null.
TEST_F(ModelsJsonTest, ListOfNoEntitiesIsEmptyArray) {
  EXPECT_EQ(Body(std::vector<User>{}), "[]\n");
}

TEST_F(ModelsJsonTest, TextWriterMatchesTheTreeForEveryEntity) {
  // The length is needed because the text holds a NUL as its seventh byte, where a plain C string
  // would end. The 20 bytes also cover a quote, a backslash, HTML characters, a control character,
  // two- and three-byte UTF-8, and a lone 0xff that is not valid UTF-8.
  const std::string tricky = std::string("\"<&>\\ \0\x1f caf\xc3\xa9 \xe2\x80\xa8 \xff", 20);
  Category category;
  // The largest 64-bit unsigned value, which a writer going through a signed integer would get
  // wrong.
  category.ID = 18'446'744'073'709'551'615u;
  // One nanosecond apart across the clock change: 01:59:59.999999999+01:00 is followed by
  // 03:00:00+02:00.
  category.CreatedAt = Timestamp::FromUnix(1'711'846'799, 999'999'999, true);  // before DST
  category.UpdatedAt = Timestamp::FromUnix(1'711'846'800, 0, true);            // after
  category.Title = tricky;
  StackItem item;
  item.ID = 4;
  item.Title = tricky;
  item.Icon = "";
  item.Category = category;
  item.CategoryID = category.ID;
  Project project;
  project.ID = 6;
  // One day after the unset value, so it must be written as a real date in year 1.
  project.Date = Timestamp::MidnightUTC(1, 1, 2);
  project.Description = tricky + tricky;
  project.Type = std::vector<enums::ProjectType>{};
  project.Photos = std::vector<std::string>{tricky, ""};
  project.Stack = std::vector<StackItem>{item, StackItem{}};
  item.Projects = std::vector<Project>{project, Project{}};
  // The item already holds a copy of category made before this list was set, so the nesting is
  // finite.
  category.StackItems = std::vector<StackItem>{item};
  User user;
  user.Name = tricky;
  user.Roles.emplace();
  Document document;
  document.Title = tricky;
  // The type member accepts arbitrary text, so it needs the same escaping as the title.
  document.Type = tricky;

  EXPECT_TRUE(testing::WritersAgree(category));
  // Default entities sit beside filled ones in the lists below, so null lists and unset times are
  // compared too.
  EXPECT_TRUE(testing::WritersAgree(std::vector<StackItem>{item, item}));
  EXPECT_TRUE(testing::WritersAgree(std::vector<Project>{project, Project{}}));
  EXPECT_TRUE(testing::WritersAgree(std::vector<User>{user, User{}}));
  EXPECT_TRUE(testing::WritersAgree(std::vector<Document>{document, Document{}}));
  EXPECT_TRUE(testing::WritersAgree(project.Photos));
  EXPECT_TRUE(testing::WritersAgree(StringList{}));
}

TEST(StackItemSelect, ColumnsInOrder) {
  // ElementsAre also checks the order. These are the four columns set on the preloaded item in the
  // project test, and the timestamps are not among them.
  EXPECT_THAT(StackItemSelect, ElementsAre("id", "title", "icon", "category_id"));
}

}  // namespace
}  // namespace quillon::models
