// The category rules over a fake repository.
#include "internal/category/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/category/errors.hpp"
#include "pkg/db/db.hpp"
#include "pkg/res/res.hpp"
#include "support/matchers.hpp"

namespace quillon::category {
namespace {

using quillon::testing::FailsWith;

using ::testing::IsEmpty;
using ::testing::SizeIs;

// Shown in UTC so the expected texts do not depend on the machine's zone.
Timestamp at(std::int64_t seconds) { return Timestamp::FromUnix(seconds, 0, false); }

// The arguments follow the order of the JSON keys, with the owning category's id last.
models::StackItem item(std::uint64_t id, std::string title, std::string icon,
                       std::uint64_t category) {
  models::StackItem s;
  s.ID = id;
  s.Title = std::move(title);
  s.Icon = std::move(icon);
  s.CategoryID = category;
  return s;
}

// Pass nullopt for a stack that was never loaded and an empty vector for one that was loaded and
// found empty; several tests depend on that difference. The two times are one second apart,
// 10:20:30Z and 10:20:31Z, so an answer that mixes them up does not match.
models::Category category(std::uint64_t id, std::string title,
                          std::optional<std::vector<models::StackItem>> items) {
  models::Category c;
  c.ID = id;
  c.CreatedAt = at(1714558830);
  c.UpdatedAt = at(1714558831);
  c.Title = std::move(title);
  c.StackItems = std::move(items);
  return c;
}

// Answers as configured and keeps what the service handed to each write.
class FakeRepository : public ICategoryRepository {
 public:
  Result<std::vector<models::Category>> all = std::vector<models::Category>{};
  // Reads fail until a test sets a record, so a test that needs an existing category has to store
  // one first.
  Result<models::Category> stored = std::unexpected(db::ErrRecordNotFound);
  std::optional<Error> write_error;  // returned by Create, Update and Delete
  std::vector<models::Category> created, updated, deleted;

  Result<std::vector<models::Category>> GetAll() override { return all; }
  Result<models::Category> GetById(std::uint64_t id) override {
    read_ids.push_back(id);
    return stored;
  }
  Result<models::Category> Create(models::Category c) override {
    // Recorded before the id and times are filled in and before the error check, so tests see
    // exactly what the service passed, even for a write that fails.
    created.push_back(c);
    if (write_error) return std::unexpected(*write_error);
    c.ID = 41;
    // 1714560000 is 10:40:00Z, the time the create test expects in both fields.
    c.CreatedAt = c.UpdatedAt = at(1714560000);
    return c;
  }
  Result<models::Category> Update(models::Category c) override {
    updated.push_back(c);
    if (write_error) return std::unexpected(*write_error);
    // Only this time changes. Everything else goes back as it was handed in, so a stack in the
    // service's answer must have been in the record it saved.
    c.UpdatedAt = at(1714570000);
    return c;
  }
  Result<bool> Delete(models::Category c) override {
    deleted.push_back(c);
    if (write_error) return std::unexpected(*write_error);
    return true;
  }

  // Ids asked of GetById, in call order, noted whether or not the read succeeds.
  std::vector<std::uint64_t> read_ids;
};

// Gives the exact text, so comparisons also cover key order and the difference between null and
// [].
std::string json(const auto& v) { return res::Serialize(res::ToJson(v)); }

// The ids run 3, 1, 2 and the items 5, 2, so sorting by id at either level would break the
// expected text. Tools has no loaded stack and Frontend an empty one, yet both must come out as
// [].
TEST(CategoryService, GetAllKeepsOrderAndAlwaysListsTheStack) {
  FakeRepository repo;
  repo.all = std::vector<models::Category>{
      category(3, "Tools", std::nullopt),
      category(1, "Backend", std::vector{item(5, "Go", "go.svg", 1), item(2, "C++", "", 1)}),
      category(2, "Frontend", std::vector<models::StackItem>{}),
  };
  Service service{{.Repository = &repo}};

  auto got = service.GetAll();
  ASSERT_TRUE(got) << got.error().Message();
  const std::string times =
      R"("createdAt":"2024-05-01T10:20:30Z","updatedAt":"2024-05-01T10:20:31Z")";
  EXPECT_EQ(json(*got),
            "[{\"id\":3," + times + ",\"title\":\"Tools\",\"stack\":[]}," +  //
                "{\"id\":1," + times + ",\"title\":\"Backend\",\"stack\":[" +
                R"({"id":5,"title":"Go","icon":"go.svg","categoryId":1},)" +
                R"({"id":2,"title":"C++","icon":"","categoryId":1}]},)" +  //
                "{\"id\":2," + times + ",\"title\":\"Frontend\",\"stack\":[]}]");
}

// The id and times are the store's to assign, so the service must leave them at zero. The title is
// the only field it fills.
TEST(CategoryService, CreateHandsOverOnlyTheTitle) {
  FakeRepository repo;
  Service service{{.Repository = &repo}};

  auto got = service.Create({.Title = "Backend"});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_THAT(repo.created, SizeIs(1));
  EXPECT_EQ(repo.created[0].ID, 0u);
  EXPECT_TRUE(repo.created[0].CreatedAt.IsZero());
  EXPECT_EQ(repo.created[0].Title, "Backend");
  // Unset, not an empty list. The fake returns it the same way, which is why the answer shows null
  // where GetAll would show [].
  EXPECT_FALSE(repo.created[0].StackItems.has_value());
  // The entity as the repository returned it, stack never loaded.
  EXPECT_EQ(json(*got),
            R"({"id":41,"createdAt":"2024-05-01T10:40:00Z","updatedAt":"2024-05-01T10:40:00Z",)"
            R"("title":"Backend","stack":null})");
}

// An update reads the record, changes it and saves it whole. A service that built a fresh category
// from the input would lose the creation time and the stack, and the checks on the saved record
// would catch it.
TEST(CategoryService, UpdateKeepsIdCreationTimeAndStackItems) {
  FakeRepository repo;
  repo.stored = category(7, "Old", std::vector{item(9, "Go", "go.svg", 7)});
  Service service{{.Repository = &repo}};

  auto got = service.Update(7, {.Title = "New"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(repo.read_ids, std::vector<std::uint64_t>{7});
  ASSERT_THAT(repo.updated, SizeIs(1));
  const auto& saved = repo.updated[0];
  EXPECT_EQ(saved.ID, 7u);
  EXPECT_EQ(saved.CreatedAt, at(1714558830));
  EXPECT_TRUE(saved.UpdatedAt.IsZero());  // the save sets it, not the service
  EXPECT_EQ(saved.Title, "New");
  // Must hold before the next lines dereference the optional, since reading an empty one is
  // undefined.
  ASSERT_TRUE(saved.StackItems.has_value());
  ASSERT_THAT(*saved.StackItems, SizeIs(1));
  EXPECT_EQ((*saved.StackItems)[0].ID, 9u);
  // The answer is formed from the saved record: its new updatedAt, the loaded stack.
  EXPECT_EQ(json(*got),
            R"({"id":7,"createdAt":"2024-05-01T10:20:30Z","updatedAt":"2024-05-01T13:26:40Z",)"
            R"("title":"New","stack":[{"id":9,"title":"Go","icon":"go.svg","categoryId":7}]})");
}

// One remaining item is enough to refuse. The repository's Delete must not be reached at all, so
// the check has to come before the write.
TEST(CategoryService, DeleteRefusesWhileStackItemsRemain) {
  FakeRepository repo;
  repo.stored = category(7, "Backend", std::vector{item(9, "Go", "", 7)});
  Service service{{.Repository = &repo}};

  auto got = service.Delete(7);
  EXPECT_THAT(got, FailsWith(ErrCategoryInUse));
  EXPECT_EQ(got.error().Message(), "category still has stack items");
  EXPECT_THAT(repo.deleted, IsEmpty());
}

// A stack that is loaded but empty lets the delete through, and the record handed to the
// repository is the one just read.
TEST(CategoryService, DeleteRemovesTheCategoryAsRead) {
  FakeRepository repo;
  repo.stored = category(7, "Backend", std::vector<models::StackItem>{});
  Service service{{.Repository = &repo}};

  auto got = service.Delete(7);
  ASSERT_TRUE(got) << got.error().Message();
  // The assertion above only says that the result holds a value; this checks the bool inside it,
  // which the fake sets to true.
  EXPECT_TRUE(*got);
  ASSERT_THAT(repo.deleted, SizeIs(1));
  EXPECT_EQ(repo.deleted[0].ID, 7u);
}

// A failed read or write reaches the handler as it came: a wrapped not-found still matches the
// store's kind, which is what turns it into 404.
struct FailureCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  std::string name;
  bool read_fails;  // else the write fails after a good read
  // Returns Result<void> so that calls with different value types fit in one table.
  std::function<Result<void>(Service&)> call;
};

class CategoryServiceFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CategoryServiceFailureTest, PassesTheRepositoryErrorOnUnchanged) {
  const Error cause = Wrap(db::ErrRecordNotFound, "categories");
  FakeRepository repo;
  repo.all = std::unexpected(cause);
  if (GetParam().read_fails) {
    repo.stored = std::unexpected(cause);
  } else {
    // The stack must be loaded and empty here. With an item in it, Delete would stop at
    // ErrCategoryInUse and never reach the failing write.
    repo.stored = category(7, "Backend", std::vector<models::StackItem>{});
    repo.write_error = cause;
  }
  Service service{{.Repository = &repo}};

  auto got = GetParam().call(service);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), cause));
  EXPECT_FALSE(Is(got.error(), ErrCategoryInUse));
  // A failed read must end the call before any write. Creates are not checked because no read case
  // calls Create.
  if (GetParam().read_fails) {
    EXPECT_THAT(repo.updated, IsEmpty());
    EXPECT_THAT(repo.deleted, IsEmpty());
  }
}

// Drops the value and keeps the error untouched, so the test compares what the service itself
// returned.
template <class T>
Result<void> discard(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Update and Delete each appear twice with the same call. Only the flag differs, and it decides
// whether the read or the write that follows it fails.
INSTANTIATE_TEST_SUITE_P(
    Category, CategoryServiceFailureTest,
    ::testing::Values(
        FailureCase{"GetAll", true, [](Service& s) { return discard(s.GetAll()); }},
        FailureCase{"GetById", true, [](Service& s) { return discard(s.GetById(7)); }},
        FailureCase{"Create", false, [](Service& s) { return discard(s.Create({.Title = "x"})); }},
        FailureCase{"UpdateRead", true,
                    [](Service& s) { return discard(s.Update(7, {.Title = "x"})); }},
        FailureCase{"UpdateSave", false,
                    [](Service& s) { return discard(s.Update(7, {.Title = "x"})); }},
        FailureCase{"DeleteRead", true, [](Service& s) { return discard(s.Delete(7)); }},
        FailureCase{"DeleteWrite", false, [](Service& s) { return discard(s.Delete(7)); }}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace quillon::category
