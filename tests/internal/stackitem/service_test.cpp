// The stack item service over a fake repository: what it asks the store, what it answers.
#include "internal/stackitem/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/stackitem/errors.hpp"
#include "pkg/db/db.hpp"
#include "pkg/res/res.hpp"
#include "support/matchers.hpp"

namespace quillon::stackitem {
namespace {

using quillon::testing::FailsWith;

// Stands in for the store: a test sets the answers in the public members first, and the arguments
// of each write are copied into others for it to inspect afterwards. Unless told otherwise, the
// list is empty, a read by id finds no row and writes succeed.
class FakeRepository : public IStackItemRepository {
 public:
  Result<std::vector<models::StackItem>> all = std::vector<models::StackItem>{};
  Result<models::StackItem> by_id = std::unexpected(db::ErrRecordNotFound);
  Result<bool> create_result = true;
  Result<void> update_result;
  Result<void> delete_result;
  Timestamp saved_at = Timestamp::FromUnixMicros(1'700'000'000'000'000, false);

  std::vector<std::uint64_t> read_ids;
  std::optional<StackItemRequest> created;
  // Empty until the call arrives, so a test can tell a write that never happened from one that
  // passed default values.
  std::optional<models::StackItem> updated, deleted;

  Result<std::vector<models::StackItem>> GetAll() override { return all; }
  Result<models::StackItem> GetById(std::uint64_t id) override {
    read_ids.push_back(id);
    return by_id;
  }
  Result<bool> Create(const StackItemRequest& req) override {
    created = req;
    return create_result;
  }
  Result<void> Update(models::StackItem& item) override {
    // Copied before the stamp, so updated shows what the service passed in and not what the store
    // changed.
    updated = item;
    // The stamp goes into the caller's own item, which lets the service answer with the new time
    // without reading again. On failure the item stays as it was passed.
    if (update_result) item.UpdatedAt = saved_at;  // as a save stamps the row
    return update_result;
  }
  Result<void> Delete(models::StackItem& item) override {
    deleted = item;
    // Leaves the list present but empty in the caller's item, as opposed to not loaded.
    if (delete_result) item.Projects.emplace();
    return delete_result;
  }
};

Timestamp at(std::int64_t micros) { return Timestamp::FromUnixMicros(micros, false); }

models::Project project(std::uint64_t id, std::string slug, std::string title) {
  models::Project p;
  p.ID = id;
  p.Slug = std::move(slug);
  p.Title = std::move(title);
  // Makes an answer that lets the description through fail the exact JSON comparisons.
  p.Description = "left out of answers";
  return p;
}

// A stored item as GetById loads it: category and projects in full.
models::StackItem storedItem() {
  models::StackItem s;
  s.ID = 7;
  s.CreatedAt = at(1'600'000'000'000'000);
  // The extra 500'000 microseconds are half a second, which the JSON shows as 05:20:00.5Z without
  // trailing zeros.
  s.UpdatedAt = at(1'650'000'000'500'000);
  s.Title = "PostgreSQL";
  s.Icon = "/uploads/icons/pg.webp";
  s.CategoryID = 3;
  s.Category.ID = 3;
  s.Category.Title = "Databases";
  // Present though empty, so that a category written in full would differ from the short reference
  // expected in the answer.
  s.Category.StackItems = std::vector<models::StackItem>{};
  s.Projects =
      std::vector<models::Project>{project(11, "shop", "Shop"), project(12, "blog", "Blog")};
  return s;
}

// Turns an answer into text, so that a single comparison covers values, key order and left out
// keys.
std::string json(const StackItemResponse& r) { return res::Serialize(ToJson(r)); }

TEST(StackItemFormat, TrimsRelationsToReferencesInFieldOrder) {
  FakeRepository repo;
  repo.by_id = storedItem();
  Service service{{.Repository = &repo}};
  auto got = service.GetById(7);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(json(*got),
            R"({"id":7,"createdAt":"2020-09-13T12:26:40Z","updatedAt":"2022-04-15T05:20:00.5Z",)"
            R"("title":"PostgreSQL","icon":"/uploads/icons/pg.webp","categoryId":3,)"
            R"("category":{"id":3,"title":"Databases"},)"
            R"("projects":[{"id":11,"slug":"shop","title":"Shop"},)"
            R"({"id":12,"slug":"blog","title":"Blog"}]})");
  // One read is enough: the relations come with the item and not from further calls.
  EXPECT_THAT(repo.read_ids, ::testing::ElementsAre(7u));
}

TEST(StackItemFormat, LeavesOutAnUnloadedCategoryAndNeverWritesNullProjects) {
  models::StackItem bare;
  bare.ID = 1;
  bare.Title = "Go";
  bare.CategoryID = 9;  // a category id without a loaded category: no "category" key
  // Differs from bare only in having a list that is present but empty; both must come out as the
  // same text.
  models::StackItem loaded_empty = bare;
  loaded_empty.Projects = std::vector<models::Project>{};

  FakeRepository repo;
  repo.all = std::vector<models::StackItem>{bare, loaded_empty};
  Service service{{.Repository = &repo}};
  auto got = service.GetAll();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  // Times that were never set print as year 1, and a missing list prints as [] just like an empty
  // one.
  const std::string want =
      R"({"id":1,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z",)"
      R"("title":"Go","icon":"","categoryId":9,"projects":[]})";
  EXPECT_EQ(json((*got)[0]), want);
  EXPECT_EQ(json((*got)[1]), want);
}

TEST(StackItemService, GetAllKeepsRepositoryOrderAndPassesErrorsOn) {
  models::StackItem a, b;
  // The ids run downwards, so an answer sorted by id would swap the two and fail below.
  a.ID = 5;
  b.ID = 2;
  FakeRepository repo;
  repo.all = std::vector<models::StackItem>{a, b};
  Service service{{.Repository = &repo}};
  auto got = service.GetAll();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Id, 5u);
  EXPECT_EQ((*got)[1].Id, 2u);

  const Error failure{"connection lost"};
  // The service holds a pointer to repo, so the changed answer takes effect at its next call.
  repo.all = std::unexpected(failure);
  EXPECT_THAT(service.GetAll(), FailsWith(failure));
}

TEST(StackItemService, CreateHandsTheRequestToTheStore) {
  FakeRepository repo;
  Service service{{.Repository = &repo}};
  auto got = service.Create({.Title = "Rust", .Icon = "", .Category = 4});
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  ASSERT_TRUE(repo.created);
  EXPECT_EQ(repo.created->Title, "Rust");
  EXPECT_EQ(repo.created->Category, 4u);
  EXPECT_TRUE(repo.read_ids.empty()) << "the category is not read first";
}

// The store's error as Create and Update see it, and what the service must turn it into.
struct TranslationCase {
  // Becomes the last part of the test name, where GoogleTest accepts only letters, digits and
  // underscores and no duplicates.
  std::string name;
  Error store_error;
  Error want;
};

std::vector<TranslationCase> translationCases() {
  const Error other{"connection lost"};
  // Has to pass through untranslated, which shows that the service goes by the identity of an
  // error and not by its words.
  const Error fk_twin{db::ErrForeignKey.Message()};  // same text, other identity
  return {
      {"ForeignKey", db::ErrForeignKey, ErrCategoryNotFound},
      {"WrappedForeignKey", Wrap(db::ErrForeignKey, "insert stack item"), ErrCategoryNotFound},
      {"SameTextTwinPassesOn", fk_twin, fk_twin},
      {"NotFoundPassesOn", db::ErrRecordNotFound, db::ErrRecordNotFound},
      {"OtherPassesOn", other, other},
  };
}

// Runs each case through both Create and Update, so the two have to translate store errors alike.
class StackItemTranslation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(StackItemTranslation, Create) {
  FakeRepository repo;
  repo.create_result = std::unexpected(GetParam().store_error);
  Service service{{.Repository = &repo}};
  auto got = service.Create({.Title = "Go", .Icon = "", .Category = 9});
  EXPECT_THAT(got, FailsWith(GetParam().want));
  // Where the store's error passes through, it must not count as a missing category as well.
  if (!Is(GetParam().want, ErrCategoryNotFound)) {
    EXPECT_THAT(got, ::testing::Not(FailsWith(ErrCategoryNotFound)));
  }
}

TEST_P(StackItemTranslation, Update) {
  FakeRepository repo;
  // Update reads the item before it saves, so the read has to succeed for the store's update error
  // to be reached.
  repo.by_id = storedItem();
  repo.update_result = std::unexpected(GetParam().store_error);
  Service service{{.Repository = &repo}};
  auto got = service.Update(7, {.Title = "Go", .Icon = "", .Category = 9});
  EXPECT_THAT(got, FailsWith(GetParam().want));
  if (!Is(GetParam().want, ErrCategoryNotFound)) {
    EXPECT_THAT(got, ::testing::Not(FailsWith(ErrCategoryNotFound)));
  }
}

// The last argument names each run after its case, as in
// StackItemService/StackItemTranslation.Create/ForeignKey.
INSTANTIATE_TEST_SUITE_P(StackItemService, StackItemTranslation,
                         ::testing::ValuesIn(translationCases()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(StackItemService, UpdateReplacesFieldsAndKeepsIdCreatedAtAndProjects) {
  FakeRepository repo;
  repo.by_id = storedItem();
  Service service{{.Repository = &repo}};
  // Moves the item from category 3 to 4 and gives it a new title and an empty icon, so each
  // replaced field differs from the stored one.
  auto got = service.Update(7, {.Title = "Postgres", .Icon = "", .Category = 4});
  ASSERT_TRUE(got) << got.error().Message();

  ASSERT_TRUE(repo.updated);
  const models::StackItem& saved = *repo.updated;
  EXPECT_EQ(saved.ID, 7u);
  EXPECT_EQ(saved.CreatedAt, storedItem().CreatedAt);
  EXPECT_EQ(saved.Title, "Postgres");
  EXPECT_EQ(saved.Icon, "") << "an absent icon clears the stored one";
  EXPECT_EQ(saved.CategoryID, 4u);
  // A held category would name category_id on save and undo the move.
  EXPECT_EQ(saved.Category.ID, 0u);
  EXPECT_TRUE(saved.Category.Title.empty());
  // The projects loaded by the read travel with the item into the save, and from there into the
  // answer.
  ASSERT_TRUE(saved.Projects);
  EXPECT_EQ(saved.Projects->size(), 2u);

  // The updatedAt here is the fake's saved_at, since 1'700'000'000 seconds is
  // 2023-11-14T22:13:20Z, and not the 2022 time that was read. There is no category key because
  // the held category was cleared, although categoryId is already 4.
  EXPECT_EQ(json(*got),
            R"({"id":7,"createdAt":"2020-09-13T12:26:40Z","updatedAt":"2023-11-14T22:13:20Z",)"
            R"("title":"Postgres","icon":"","categoryId":4,)"
            R"("projects":[{"id":11,"slug":"shop","title":"Shop"},)"
            R"({"id":12,"slug":"blog","title":"Blog"}]})");
}

TEST(StackItemService, UpdateOfAMissingItemWritesNothing) {
  FakeRepository repo;  // GetById finds no row
  Service service{{.Repository = &repo}};
  EXPECT_THAT(service.Update(7, {.Title = "Go", .Icon = "", .Category = 4}),
              FailsWith(db::ErrRecordNotFound));
  // The failed read ends the update, so the store's Update is never called.
  EXPECT_FALSE(repo.updated);
}

TEST(StackItemService, DeleteAnswersTheItemAsReadWithoutProjects) {
  FakeRepository repo;
  repo.by_id = storedItem();
  Service service{{.Repository = &repo}};
  auto got = service.Delete(7);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(repo.deleted);
  EXPECT_EQ(repo.deleted->ID, 7u);
  // The category loaded by the read survives into the answer, while the projects are empty, as the
  // fake's Delete leaves them.
  ASSERT_TRUE(got->Category);
  EXPECT_EQ(got->Category->Title, "Databases");
  EXPECT_TRUE(got->Projects.empty());
}

TEST(StackItemService, DeletePassesErrorsOnUnchanged) {
  FakeRepository repo;
  Service service{{.Repository = &repo}};
  // by_id still has its default error here, so the read fails before any delete.
  EXPECT_THAT(service.Delete(7), FailsWith(db::ErrRecordNotFound));
  EXPECT_FALSE(repo.deleted) << "nothing is deleted without a row";

  const Error failure{"connection lost"};
  // With the read now succeeding, the error can only come from the delete itself.
  repo.by_id = storedItem();
  repo.delete_result = std::unexpected(failure);
  EXPECT_THAT(service.Delete(7), FailsWith(failure));
}

}  // namespace
}  // namespace quillon::stackitem
