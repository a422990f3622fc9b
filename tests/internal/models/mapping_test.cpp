// The mapping layer against a real server: each test gets a fresh database with the schema.
#include "internal/models/mapping.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/db/db.hpp"
#include "pkg/res/res.hpp"
#include "support/matchers.hpp"
#include "support/pg.hpp"

namespace quillon::models {
namespace {

using quillon::testing::FailsWith;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Entities known only by their ids, as the services build them from request ids.
template <class T>
std::vector<T> refs(std::initializer_list<std::uint64_t> ids) {
  // Every field but ID keeps its default. Tests rely on this: if a write took more than the id
  // from such an entity, it would blank the title of the stored row.
  std::vector<T> out(ids.size());
  std::size_t i = 0;
  for (std::uint64_t id : ids) out[i++].ID = id;
  return out;
}
std::vector<StackItem> itemRefs(std::initializer_list<std::uint64_t> ids) {
  return refs<StackItem>(ids);
}
std::vector<Project> projectRefs(std::initializer_list<std::uint64_t> ids) {
  return refs<Project>(ids);
}

// What the database keeps of a timestamp the service set: microseconds.
Timestamp stored(const Timestamp& t) { return Timestamp::ParseSql(t.SqlText()).value(); }

// Each test owns a database, so counts over whole tables are exact. The helpers insert through the
// mapping layer itself and return the entity as Insert left it, with its id, timestamps and
// defaults filled in. They report a failure without stopping the test.
class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = testing::TestDatabase::Create();
    ASSERT_TRUE(created) << created.error().Message();
    database_ = std::move(*created);
    auto opened = db::Db::Open(database_->Dsn());
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = std::move(*opened);
  }

  std::int64_t count(std::string_view sql) {
    auto row = db_->QueryOne(sql);
    EXPECT_TRUE(row) << row.error().Message();
    // -1 can't be a row count, so a failed query also fails the caller's comparison.
    return row ? std::stoll((*row)[0].c_str()) : -1;
  }

  // "stack_item_id:project_id" for every join row.
  std::vector<std::string> links() {
    // There is no ORDER BY, so results with more than one row must be compared without regard to
    // order.
    auto rows = db_->Exec("SELECT stack_item_id || ':' || project_id FROM stack_item_projects");
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.emplace_back(r[0].c_str());
    return out;
  }

  std::string link(const StackItem& s, const Project& p) {
    return std::to_string(s.ID) + ":" + std::to_string(p.ID);
  }

  Category category(std::string title) {
    Category c;
    c.Title = std::move(title);
    auto done = mapping::Insert(*db_, c);
    EXPECT_TRUE(done) << done.error().Message();
    return c;
  }
  // The category must already exist, as the foreign key refuses an unknown id.
  StackItem item(std::string title, std::uint64_t category_id) {
    StackItem s;
    s.Title = std::move(title);
    s.Icon = "/uploads/icons/x.svg";
    s.CategoryID = category_id;
    auto done = mapping::Insert(*db_, s);
    EXPECT_TRUE(done) << done.error().Message();
    return s;
  }
  Project project(std::string slug, std::vector<StackItem> stack = {}) {
    Project p;
    p.Slug = std::move(slug);
    // Left unset for an empty argument, so the project is inserted with no stack given and not
    // with an empty list.
    if (!stack.empty()) p.Stack = std::move(stack);
    auto done = mapping::Insert(*db_, p);
    EXPECT_TRUE(done) << done.error().Message();
    return p;
  }

  // Declared before db_ and therefore destroyed after it: the connection closes first, then the
  // database goes.
  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(MappingTest, InsertWritesLiteralDefaultsIntoRowAndEntity) {
  Document doc;
  doc.Title = "CV";
  doc.Path = "/uploads/documents/cv.pdf";
  ASSERT_TRUE(mapping::Insert(*db_, doc));
  // Type was not set above. Insert must put the default into the entity as well as the row, so the
  // caller needs no second read.
  EXPECT_EQ(doc.Type, "DOCUMENT");
  EXPECT_NE(doc.ID, 0u);
  EXPECT_FALSE(doc.CreatedAt.IsZero());
  EXPECT_EQ(doc.CreatedAt, doc.UpdatedAt);
  auto doc_back = mapping::First<Document>(*db_, "id = $1", {std::to_string(doc.ID)});
  ASSERT_TRUE(doc_back) << doc_back.error().Message();
  EXPECT_EQ(doc_back->Type, "DOCUMENT");
  // The entity in memory may hold a finer time than the column's microseconds, so it is passed
  // through stored() before comparing.
  EXPECT_EQ(doc_back->CreatedAt, stored(doc.CreatedAt));
  EXPECT_TRUE(doc_back->CreatedAt.IsLocal());

  // Unset and empty differ on insert: an unset Type gets the default FRONTEND, while a list that
  // is set but empty stays empty. Photos becomes an empty list when unset.
  Project nulls, empty_type;
  nulls.Slug = "nulls";
  empty_type.Slug = "empty-type";
  empty_type.Type = std::vector<enums::ProjectType>{};
  ASSERT_TRUE(mapping::Insert(*db_, nulls));
  ASSERT_TRUE(mapping::Insert(*db_, empty_type));
  EXPECT_EQ(nulls.Type, std::vector<enums::ProjectType>{"FRONTEND"});
  EXPECT_EQ(nulls.Photos, std::vector<std::string>{});
  EXPECT_EQ(empty_type.Type, std::vector<enums::ProjectType>{});

  auto projects = mapping::Find<Project>(*db_, {.Order = "id"});
  ASSERT_TRUE(projects) << projects.error().Message();
  ASSERT_EQ(projects->size(), 2u);
  EXPECT_EQ((*projects)[0].Type, std::vector<enums::ProjectType>{"FRONTEND"});
  EXPECT_EQ((*projects)[0].Photos, std::vector<std::string>{});
  EXPECT_EQ((*projects)[1].Type, std::vector<enums::ProjectType>{});
  // Counts in SQL to see what was really written: one row, the one inserted with an explicitly
  // empty list.
  EXPECT_EQ(count("SELECT count(*) FROM projects WHERE type = '{}'"), 1);

  User user;
  user.Email = "a@example.com";
  user.Password = "hash";
  ASSERT_TRUE(mapping::Insert(*db_, user));
  EXPECT_EQ(user.Roles, std::vector<enums::Role>{"USER"});
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE roles = '{USER}'"), 1);
}

TEST_F(MappingTest, ProjectRoundTripsEveryColumn) {
  Project p;
  p.Date = Timestamp::MidnightUTC(2026, 3, 1);
  p.Slug = "shop";
  p.Description = "d";
  p.SourceCode = "/uploads/source-code/s.zip";
  p.Repository = "https://git.example/r";
  p.Title = "Shop";
  p.IsNDA = true;
  p.Role = "lead";
  p.URL = "https://shop.example";
  p.Type = std::vector<enums::ProjectType>{"BACKEND", "FRONTEND"};
  // The second path contains quotes, which must survive the encoding of the list.
  p.Photos = std::vector<std::string>{"/uploads/a.webp", "/uploads/\"b\".webp"};
  p.CreatedAt = Timestamp::FromUnixMicros(1'700'000'000'123'456);
  ASSERT_TRUE(mapping::Insert(*db_, p));
  EXPECT_EQ(p.CreatedAt, Timestamp::FromUnixMicros(1'700'000'000'123'456));  // kept when set

  auto back = mapping::First<Project>(*db_, "slug = $1", {std::string("shop")});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->ID, p.ID);
  EXPECT_EQ(back->CreatedAt, p.CreatedAt);
  // UpdatedAt was left to Insert and so needs stored(); the CreatedAt set above is already in
  // whole microseconds and compares directly.
  EXPECT_EQ(back->UpdatedAt, stored(p.UpdatedAt));
  EXPECT_EQ(back->Date, p.Date);
  // Date was built as UTC midnight and still compares equal: equality goes by the instant, while
  // reading marks the value as local.
  EXPECT_TRUE(back->Date.IsLocal());
  EXPECT_EQ(back->Slug, p.Slug);
  EXPECT_EQ(back->Description, p.Description);
  EXPECT_EQ(back->SourceCode, p.SourceCode);
  EXPECT_EQ(back->Repository, p.Repository);
  EXPECT_EQ(back->Title, p.Title);
  EXPECT_TRUE(back->IsNDA);
  EXPECT_EQ(back->Role, p.Role);
  EXPECT_EQ(back->URL, p.URL);
  EXPECT_EQ(back->Type, p.Type);
  EXPECT_EQ(back->Photos, p.Photos);
  EXPECT_FALSE(back->Stack.has_value());  // not loaded
}

// Find treats no rows as success with an empty list, which serialises as [] and not null. First
// has to return a row and reports ErrRecordNotFound instead.
TEST_F(MappingTest, ReadsOfMissingRows) {
  auto users = mapping::Find<User>(*db_, {.Order = "created_at desc"});
  ASSERT_TRUE(users) << users.error().Message();
  EXPECT_THAT(*users, IsEmpty());
  EXPECT_EQ(res::Serialize(res::ToJson(*users)), "[]");

  EXPECT_THAT(mapping::First<User>(*db_, "id = $1", {std::string("1")}),
              FailsWith(db::ErrRecordNotFound));
  EXPECT_THAT(mapping::First<Category>(*db_, "id = $1", {std::string("42")}),
              FailsWith(db::ErrRecordNotFound));
}

TEST_F(MappingTest, SelectedColumnsLeaveTheOthersEmpty) {
  User user;
  user.Email = "b@example.com";
  user.Password = "secret-hash";
  user.Name = "B";
  ASSERT_TRUE(mapping::Insert(*db_, user));
  // Leaves out password and created_at. Both have a value in the row, so finding them empty
  // afterwards shows they weren't fetched.
  static constexpr std::array<std::string_view, 4> kColumns{"id", "email", "name", "roles"};
  auto users = mapping::Find<User>(
      *db_, {.Select = kColumns, .Where = "email = $1", .Args = {std::string("b@example.com")}});
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].ID, user.ID);
  EXPECT_EQ((*users)[0].Name, "B");
  EXPECT_EQ((*users)[0].Password, "");
  EXPECT_TRUE((*users)[0].CreatedAt.IsZero());
}

TEST_F(MappingTest, UnknownStackItemFailsProjectInsertAndLeavesNothing) {
  auto c = category("Backend");
  auto go = item("Go", c.ID);
  Project p;
  p.Slug = "ghost";
  // One valid id and one that doesn't exist, since the database holds a single item. The valid
  // link must not survive the failure of the other.
  p.Stack = itemRefs({go.ID, go.ID + 100});

  EXPECT_THAT(mapping::Insert(*db_, p), FailsWith(db::ErrForeignKey));
  // The failed link takes the project row and the other link back with it, so the insert is one
  // transaction. The stack item was there before and stays.
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM stack_item_projects"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM stack_items"), 1);
  // The entity is as it was given, not carrying a rolled-back id or defaults.
  EXPECT_EQ(p.ID, 0u);
  EXPECT_FALSE(p.Type.has_value());
  EXPECT_TRUE(p.CreatedAt.IsZero());
}

TEST_F(MappingTest, ExistingStackItemsAreLinkedAndLeftUnchanged) {
  auto c = category("Backend");
  auto go = item("Go", c.ID);
  auto pg = item("PostgreSQL", c.ID);
  // The items are passed with ids only. Insert must add the join rows and leave the items' own
  // rows alone, or the titles and UpdatedAt checked below would change.
  auto p = project("api", itemRefs({go.ID, pg.ID}));

  EXPECT_THAT(links(), UnorderedElementsAre(link(go, p), link(pg, p)));
  auto items = mapping::Find<StackItem>(*db_, {.Order = "id"});
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Title, "Go");
  EXPECT_EQ((*items)[0].UpdatedAt, stored(go.UpdatedAt));
  EXPECT_EQ((*items)[1].Title, "PostgreSQL");
  EXPECT_EQ((*items)[1].CategoryID, c.ID);

  // Loaded through the selected columns, the stack carries nothing else.
  Project loaded;
  // An id is all LoadStack needs from the owner. Columns outside StackItemSelect stay at their
  // defaults, and the items' own relations aren't followed.
  loaded.ID = p.ID;
  ASSERT_TRUE(mapping::LoadStack(*db_, loaded, StackItemSelect));
  ASSERT_TRUE(loaded.Stack.has_value());
  ASSERT_EQ(loaded.Stack->size(), 2u);
  for (const auto& s : *loaded.Stack) {
    EXPECT_EQ(s.CategoryID, c.ID);
    EXPECT_EQ(s.Icon, "/uploads/icons/x.svg");
    EXPECT_TRUE(s.CreatedAt.IsZero());
    EXPECT_FALSE(s.Projects.has_value());
    EXPECT_EQ(s.Category.ID, 0u);
  }
}

TEST_F(MappingTest, PreloadsFillEveryOwnerAndEmptyListsForNone) {
  auto empty = category("Empty");
  // An unloaded relation serialises as null and a loaded one without rows as []. The check after
  // LoadStackItems is the counterpart, so a preload must set the list even for an owner it finds
  // nothing for.
  EXPECT_NE(res::Serialize(ToJson(empty)).find("\"stack\":null"), std::string::npos);
  auto full = category("Full");
  auto go = item("Go", full.ID);
  auto rust = item("Rust", full.ID);
  auto p1 = project("p1", itemRefs({go.ID}));
  auto p2 = project("p2", itemRefs({go.ID, rust.ID}));

  // Empty was created first, so it comes first in this order and the indexes below depend on that.
  auto categories = mapping::Find<Category>(*db_, {.Order = "updated_at asc"});
  ASSERT_TRUE(categories) << categories.error().Message();
  ASSERT_TRUE(mapping::LoadStackItems(*db_, *categories, StackItemSelect));
  ASSERT_EQ(categories->size(), 2u);
  ASSERT_TRUE((*categories)[0].StackItems.has_value());
  EXPECT_THAT(*(*categories)[0].StackItems, IsEmpty());
  EXPECT_NE(res::Serialize(ToJson((*categories)[0])).find("\"stack\":[]"), std::string::npos);
  ASSERT_EQ((*categories)[1].StackItems->size(), 2u);

  auto items = mapping::Find<StackItem>(*db_, {.Order = "id"});
  ASSERT_TRUE(items) << items.error().Message();
  StackItem unused;  // an owner with no links and no category row
  unused.Title = "Unused";
  // No category has this id. LoadCategory must succeed all the same and leave the owner's Category
  // at its default, with id 0.
  unused.CategoryID = 999;
  items->push_back(unused);
  ASSERT_TRUE(mapping::LoadCategory(*db_, *items));
  ASSERT_TRUE(mapping::LoadProjects(*db_, *items));
  EXPECT_EQ((*items)[0].Category.Title, "Full");
  EXPECT_EQ((*items)[1].Category.ID, full.ID);
  EXPECT_EQ((*items)[2].Category.ID, 0u);

  auto slugs = [](const StackItem& s) {
    std::vector<std::string> out;
    // value() throws on an unset list, so an owner that the preload skipped fails here and doesn't
    // pass as one without projects.
    for (const auto& p : s.Projects.value()) out.push_back(p.Slug);
    return out;
  };
  EXPECT_THAT(slugs((*items)[0]), UnorderedElementsAre("p1", "p2"));
  EXPECT_THAT(slugs((*items)[1]), ElementsAre("p2"));
  EXPECT_THAT(slugs((*items)[2]), IsEmpty());
  // Full rows: the related projects carry their lists as stored.
  EXPECT_EQ((*items)[1].Projects->front().ID, p2.ID);
  EXPECT_EQ((*items)[1].Projects->front().Type, std::vector<enums::ProjectType>{"FRONTEND"});
  (void)p1;
}

// Rows shared by several owners, and an owner listed twice: every owner gets complete rows (none
// left empty by a move), in the order the related rows come from the database.
TEST_F(MappingTest, PreloadsShareRowsAmongOwnersInDatabaseOrder) {
  auto c = category("Languages");
  auto go = item("Go", c.ID);
  auto rust = item("Rust", c.ID);
  auto zig = item("Zig", c.ID);
  // p2 belongs to both rust and go, so its row has to be handed to more than one owner.
  for (auto [slug, stack] :
       {std::pair{"p1", itemRefs({go.ID})}, std::pair{"p2", itemRefs({rust.ID, go.ID})},
        std::pair{"p3", itemRefs({rust.ID})}}) {
    Project p;
    p.Slug = slug;
    // A 202-character text that is compared whole below, so a row moved into one owner and left
    // empty for the next would show.
    p.Description = std::string(200, 'd') + slug;
    p.Stack = stack;
    ASSERT_TRUE(mapping::Insert(*db_, p));
  }
  auto all = mapping::Find<Project>(*db_);  // the database's order, as the preload reads it
  ASSERT_TRUE(all);
  // Walks `all` and not the argument, so the result follows the database's order whatever the
  // order of the slugs passed in.
  auto in_order = [&](std::initializer_list<std::string_view> slugs) {
    std::vector<std::string> out;
    for (const auto& p : *all)
      for (auto s : slugs)
        if (p.Slug == s) out.push_back(p.Description);
    return out;
  };
  auto descriptions = [](const StackItem& s) {
    std::vector<std::string> out;
    for (const auto& p : s.Projects.value()) out.push_back(p.Description);
    return out;
  };

  // go appears at both ends: a lookup from id to a single owner would fill just one of the two and
  // leave the other without projects.
  std::vector<StackItem> owners{go, rust, zig, go};
  ASSERT_TRUE(mapping::LoadProjects(*db_, owners));
  EXPECT_EQ(descriptions(owners[0]), in_order({"p1", "p2"}));
  EXPECT_EQ(descriptions(owners[1]), in_order({"p2", "p3"}));
  EXPECT_THAT(descriptions(owners[2]), IsEmpty());
  EXPECT_EQ(descriptions(owners[3]), in_order({"p1", "p2"}));

  ASSERT_TRUE(mapping::LoadCategory(*db_, owners));
  for (const auto& o : owners) EXPECT_EQ(o.Category.Title, "Languages") << o.Title;

  // The same check for the other direction, one category to many items: both copies must get all
  // three.
  std::vector<Category> twice{c, c};
  ASSERT_TRUE(mapping::LoadStackItems(*db_, twice, StackItemSelect));
  for (const auto& owner : twice) {
    std::vector<std::string> titles;
    for (const auto& s : *owner.StackItems) titles.push_back(s.Title);
    EXPECT_THAT(titles, UnorderedElementsAre("Go", "Rust", "Zig"));
  }
}

TEST_F(MappingTest, SaveRewritesTheRowAndKeepsTheCategorysItems) {
  auto c = category("Backend");
  auto go = item("Go", c.ID);
  auto loaded = mapping::First<Category>(*db_, "id = $1", {std::to_string(c.ID)});
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(mapping::LoadStackItems(*db_, *loaded, StackItemSelect));

  // Built by hand as a service would from a request. Save writes the whole row, so CreatedAt has
  // to be carried over from the loaded entity for the check on it below to hold.
  Category renamed;
  renamed.ID = c.ID;
  renamed.CreatedAt = loaded->CreatedAt;
  renamed.Title = "Server";
  renamed.StackItems = loaded->StackItems;
  (*renamed.StackItems)[0].Title = "Changed";  // only category_id of an existing item is written
  ASSERT_TRUE(mapping::Save(*db_, renamed));
  // Save stamps a new UpdatedAt in the entity, and the row read back below must carry the same
  // one.
  EXPECT_GT(renamed.UpdatedAt, c.UpdatedAt);

  auto back = mapping::First<Category>(*db_, "id = $1", {std::to_string(c.ID)});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Title, "Server");
  EXPECT_EQ(back->CreatedAt, stored(c.CreatedAt));
  EXPECT_EQ(back->UpdatedAt, stored(renamed.UpdatedAt));
  // The item's row is kept as it was: only its category could have moved.
  auto item_back = mapping::First<StackItem>(*db_, "id = $1", {std::to_string(go.ID)});
  ASSERT_TRUE(item_back);
  EXPECT_EQ(item_back->CategoryID, c.ID);
  EXPECT_EQ(item_back->Title, "Go");
  EXPECT_EQ(item_back->CreatedAt, stored(go.CreatedAt));
  EXPECT_EQ(count("SELECT count(*) FROM stack_items"), 1);

  // A new category holding the item takes it over.
  Category frontend;
  frontend.Title = "Frontend";
  // These items still name the old category. Insert sets the new id both in the entity's items and
  // in their rows, which moves the item without creating a second one.
  frontend.StackItems = loaded->StackItems;
  ASSERT_TRUE(mapping::Insert(*db_, frontend));
  EXPECT_EQ(frontend.StackItems->front().CategoryID, frontend.ID);
  EXPECT_EQ(count("SELECT count(*) FROM stack_items WHERE title = 'Go' AND category_id = " +
                  std::to_string(frontend.ID)),
            1);

  // Null lists are written as empty ones, defaults play no part.
  auto p = project("p");
  // The row holds FRONTEND from its insert, so finding '{}' afterwards shows that Save wrote an
  // empty list and neither skipped the column nor applied the default.
  p.Type.reset();
  p.Photos.reset();
  ASSERT_TRUE(mapping::Save(*db_, p));
  EXPECT_EQ(count("SELECT count(*) FROM projects WHERE type = '{}' AND photos = '[]'"), 1);
}

TEST_F(MappingTest, SaveOfVanishedRowInsertsItUnderTheSameId) {
  auto c = category("Gone");
  auto other = category("Other");
  // The entity keeps its id after the delete. Save finds no row to update and inserts one under
  // that id, so there are two categories again at the end, this one and Other.
  ASSERT_TRUE(mapping::Delete(*db_, c));
  c.Title = "Back";
  ASSERT_TRUE(mapping::Save(*db_, c));

  auto back = mapping::First<Category>(*db_, "id = $1", {std::to_string(c.ID)});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Title, "Back");
  EXPECT_EQ(count("SELECT count(*) FROM categories"), 2);
  (void)other;
}

TEST_F(MappingTest, SaveFailureRollsBackAndRestoresTheEntity) {
  auto c = category("Backend");
  auto go = item("Go", c.ID);
  StackItem moved = go;
  moved.Title = "Rust";
  // No such category exists, so the foreign key refuses the update.
  moved.CategoryID = c.ID + 50;
  EXPECT_THAT(mapping::Save(*db_, moved), FailsWith(db::ErrForeignKey));
  // Save must put the old UpdatedAt back on failure, or the entity would show a time that the row
  // doesn't have.
  EXPECT_EQ(moved.UpdatedAt, go.UpdatedAt);
  EXPECT_EQ(count("SELECT count(*) FROM stack_items WHERE title = 'Go'"), 1);
}

TEST_F(MappingTest, HeldCategoryIsWrittenFirstAndNamesTheForeignKey) {
  StackItem s;
  s.Title = "Vue";
  // The category has a title but no id yet, so it must be inserted before the item, whose foreign
  // key needs the new id.
  s.Category.Title = "Frontend";
  s.CategoryID = 12345;  // replaced by the held category's id
  ASSERT_TRUE(mapping::Insert(*db_, s));
  EXPECT_NE(s.Category.ID, 0u);
  EXPECT_EQ(s.CategoryID, s.Category.ID);
  auto back = mapping::First<StackItem>(*db_, "id = $1", {std::to_string(s.ID)});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CategoryID, s.Category.ID);

  // With an empty Category nothing is written ahead and CategoryID is used as given. 777 has no
  // row, so the insert fails and the count stays at the one item from above.
  StackItem orphan;
  orphan.Title = "Orphan";
  orphan.CategoryID = 777;
  EXPECT_THAT(mapping::Insert(*db_, orphan), FailsWith(db::ErrForeignKey));
  EXPECT_EQ(count("SELECT count(*) FROM stack_items"), 1);
}

TEST_F(MappingTest, DeleteRefusesIdZeroAndIgnoresMissingRows) {
  auto c = category("Keep");
  // Has the title of the stored row but id 0. Delete goes by id alone, so without one it returns
  // an error and neither matches by title nor deletes every row.
  Category unsaved;
  unsaved.Title = "Keep";
  EXPECT_THAT(mapping::Delete(*db_, unsaved), FailsWith(mapping::ErrMissingWhereClause));
  // An id without a row counts as success, so a caller can't tell from the result whether anything
  // was deleted.
  EXPECT_TRUE(mapping::Delete(*db_, refs<Category>({c.ID + 1})[0]));
  EXPECT_EQ(count("SELECT count(*) FROM categories"), 1);
  EXPECT_TRUE(mapping::Delete(*db_, c));
  EXPECT_EQ(count("SELECT count(*) FROM categories"), 0);
}

TEST_F(MappingTest, ReplaceKeepsOnlyTheGivenLinksAndClearRemovesAll) {
  auto c = category("Backend");
  auto a = item("A", c.ID);
  auto b = item("B", c.ID);
  auto d = item("D", c.ID);
  auto p = project("p", itemRefs({a.ID, b.ID}));
  auto other = project("other", itemRefs({a.ID}));
  const Timestamp before = p.UpdatedAt;

  // From {a, b} to {b, d}: a's link goes, b's stays and d's is added. The link between a and the
  // other project must survive, so the removal is limited to this project.
  ASSERT_TRUE(mapping::ReplaceStack(*db_, p, itemRefs({b.ID, d.ID})));
  EXPECT_THAT(links(), UnorderedElementsAre(link(b, p), link(d, p), link(a, other)));
  ASSERT_TRUE(p.Stack.has_value());
  EXPECT_EQ(p.Stack->size(), 2u);
  EXPECT_GT(p.UpdatedAt, before);
  // The new time must reach the row too, and only that of the project whose links were replaced.
  EXPECT_EQ(count("SELECT count(*) FROM projects WHERE updated_at > created_at AND slug = 'p'"), 1);

  // An unknown id rolls the whole replacement back.
  EXPECT_THAT(mapping::ReplaceStack(*db_, p, itemRefs({d.ID + 100})), FailsWith(db::ErrForeignKey));
  EXPECT_THAT(links(), UnorderedElementsAre(link(b, p), link(d, p), link(a, other)));
  // The entity also keeps the two items from the last successful call.
  EXPECT_EQ(p.Stack->size(), 2u);

  // Replacing with nothing removes all of the project's links and unsets Stack, as the Clear
  // functions do.
  ASSERT_TRUE(mapping::ReplaceStack(*db_, p, {}));
  EXPECT_THAT(links(), ElementsAre(link(a, other)));
  EXPECT_FALSE(p.Stack.has_value());

  // The same operation from the item's side. It writes to the same join table, so the link between
  // a and the other project must again be left alone.
  ASSERT_TRUE(mapping::ReplaceProjects(*db_, b, projectRefs({p.ID, other.ID})));
  EXPECT_THAT(links(), UnorderedElementsAre(link(a, other), link(b, p), link(b, other)));
  ASSERT_TRUE(mapping::ClearProjects(*db_, b));
  EXPECT_FALSE(b.Projects.has_value());
  EXPECT_THAT(links(), ElementsAre(link(a, other)));
  ASSERT_TRUE(mapping::ClearStack(*db_, other));
  EXPECT_THAT(links(), IsEmpty());
}

TEST_F(MappingTest, SaveLeavesAnOmittedStackAlone) {
  auto c = category("Backend");
  auto a = item("A", c.ID);
  auto b = item("B", c.ID);
  auto p = project("p", itemRefs({a.ID}));
  p.Stack = itemRefs({b.ID});
  // The option names what to leave out: with .Stack = true the row is saved and the links aren't
  // touched, although the entity now holds b.
  ASSERT_TRUE(mapping::Save(*db_, p, {.Stack = true}));
  EXPECT_THAT(links(), ElementsAre(link(a, p)));
  ASSERT_TRUE(mapping::Save(*db_, p));
  // Without the option b is linked, but a's link remains though the entity no longer lists it.
  // Save only adds links; removing them takes ReplaceStack or ClearStack.
  EXPECT_THAT(links(), UnorderedElementsAre(link(a, p), link(b, p)));
}

TEST_F(MappingTest, UnreadableListColumnFailsTheRead) {
  // Written past the mapping layer, which would not produce it: valid JSON, but an object where a
  // list of strings belongs. The read must fail and not pass it off as an empty list.
  database_->Apply("INSERT INTO projects (slug, photos) VALUES ('bad', '{\"a\": 1}')");
  EXPECT_FALSE(mapping::Find<Project>(*db_));
  EXPECT_FALSE(mapping::First<Project>(*db_, "slug = $1", {std::string("bad")}));
}

TEST_F(MappingTest, TransactionFormJoinsTheCallersTransaction) {
  const Error stop{"stop"};
  Document doc;
  doc.Title = "t";
  auto done = db_->Transaction([&](db::Tx& tx) -> Result<void> {
    if (auto inserted = mapping::Insert(tx, doc); !inserted) return inserted;
    // Reads through the same tx, where the row is visible before any commit.
    EXPECT_TRUE(mapping::First<Document>(tx, "id = $1", {std::to_string(doc.ID)}));
    // Returning an error makes Transaction roll back and hand the same error to its caller. The
    // insert must vanish with it, which shows that Insert didn't commit on its own.
    return std::unexpected(stop);
  });
  EXPECT_THAT(done, FailsWith(stop));
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
}

}  // namespace
}  // namespace quillon::models
