// The in-use check that keeps a shared file from being removed, on a real database.
#include "internal/models/media_refs.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/db/db.hpp"
#include "support/pg.hpp"

namespace quillon::models {
namespace {

TEST(MediaPathInUse, FindsPhotosArchivesAndDocumentsByTheWholePath) {
  auto created = testing::TestDatabase::Create();
  ASSERT_TRUE(created) << created.error().Message();
  auto opened = db::Db::Open((*created)->Dsn());
  ASSERT_TRUE(opened) << opened.error().Message();
  db::Db& database = **opened;
  ASSERT_TRUE(
      database.Exec("INSERT INTO projects (slug, source_code, photos) VALUES "
                    "('a', '/uploads/source-code/a.zip', '[\"/uploads/photos/a.webp\", "
                    "\"/uploads/photos/b.webp\"]')"));
  ASSERT_TRUE(database.Exec("INSERT INTO documents (path) VALUES ('/uploads/docs/c.pdf')"));

  struct Case {
    std::string path;
    bool inUse;
  };
  for (const Case& c : {
           Case{"/uploads/photos/b.webp", true},
           Case{"/uploads/source-code/a.zip", true},
           Case{"/uploads/docs/c.pdf", true},
           Case{"/uploads/photos/a", false},  // a prefix of a photo is another file
           Case{"/uploads/photos/%", false},  // no pattern matching
           Case{"\"/uploads/photos/a.webp\"", false},
           Case{"", false},
       }) {
    auto inUse = MediaPathInUse(database, c.path);
    ASSERT_TRUE(inUse) << inUse.error().Message();
    EXPECT_EQ(*inUse, c.inUse) << c.path;
  }
}

}  // namespace
}  // namespace quillon::models
