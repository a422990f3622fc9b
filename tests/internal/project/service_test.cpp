// The project service over a fake store and a fake media service: what create and update hand
// to the store, the NDA rule on the merged project, and the photo cleanup after a delete.
#include "internal/project/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/media/storage.hpp"
#include "internal/project/errors.hpp"
#include "pkg/db/db.hpp"
#include "pkg/res/res.hpp"
#include "platform/context.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/matchers.hpp"
#include "support/media.hpp"

namespace quillon::project {
namespace {

using quillon::testing::FailsWith;
using quillon::testing::FakeMedia;
using quillon::testing::LogCapture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the project service with an in-memory store that records each write and hands back preset
// results, so no database is needed. Create, update and read tests set those results, call the
// service and then look at the recorded arguments. Delete tests add a fake media service and a
// task runner: the delete answers first, and the photos are removed by a background task. Because
// that task writes to the fakes and the log, tests wait for the runner to go idle before they read
// what it left. The constant here bounds that wait at ten seconds, so a stuck task fails the test
// instead of hanging it.
constexpr std::chrono::seconds kWait{10};

// Gives an empty vector both for no list and for an empty list. Where that difference matters,
// compare has_value() first, as the stack replacement test does.
std::vector<std::uint64_t> ids(const std::optional<std::vector<models::StackItem>>& items) {
  std::vector<std::uint64_t> out;
  if (items)
    for (const auto& item : *items) out.push_back(item.ID);
  return out;
}

// Tasks read it only through PathInUse; the test reads it after the tasks are idle.
class FakeRepository : public IProjectRepository {
 public:
  // The getters return these by value, so whatever the service does to its project leaves the
  // preset intact, and a test may assign a new result between two calls.
  Result<std::vector<models::Project>> all = std::vector<models::Project>{};
  Result<models::Project> by_id = models::Project{};
  Result<models::Project> by_slug = models::Project{};
  // A write records its argument before it looks at its error. A test can therefore tell a write
  // the store refused from one the service never attempted.
  std::optional<Error> create_error, update_error, delete_error;
  // By default no path is in use, so the cleanup may remove each photo of the deleted project.
  // Tests replace this function to report a shared photo or a failed check.
  std::function<Result<bool>(std::string_view)> in_use = [](std::string_view) -> Result<bool> {
    return false;
  };

  std::vector<models::Project> created, updated, deleted;
  // Runs parallel to `updated`: entry n is the list handed over with the nth update. The optional
  // is kept as given, because no list (leave the links) and an empty list (remove them) mean
  // different things.
  std::vector<std::optional<std::vector<models::StackItem>>> replacements;
  std::vector<std::string> slugs;

  Result<std::vector<models::Project>> GetAll() override { return all; }
  Result<models::Project> GetBySlug(std::string_view slug) override {
    slugs.emplace_back(slug);
    return by_slug;
  }
  Result<models::Project> GetById(std::uint64_t) override { return by_id; }
  // The copy is recorded before ID 40 is assigned. The create test relies on this: the recorded
  // project must still have ID 0, while the returned one carries 40.
  Result<models::Project> Create(models::Project p) override {
    created.push_back(p);
    if (create_error) return std::unexpected(*create_error);
    p.ID = 40;
    return p;
  }
  Result<models::Project> Update(models::Project p,
                                 std::optional<std::vector<models::StackItem>> stack) override {
    updated.push_back(p);
    replacements.push_back(stack);
    if (update_error) return std::unexpected(*update_error);
    // The result shows the replacement only when it has items; for nullopt or an empty list the
    // stack stays as the service passed it. The move is harmless to the record, since
    // `replacements` took its copy earlier.
    if (stack && !stack->empty()) p.Stack = std::move(stack);
    return p;
  }
  Result<models::Project> Delete(models::Project p) override {
    deleted.push_back(p);
    if (delete_error) return std::unexpected(*delete_error);
    // The returned project has no stack even though stored() has one, which the delete test checks
    // on the service's own answer.
    p.Stack.reset();
    return p;
  }
  Result<bool> PathInUse(std::string_view path) override { return in_use(path); }
};

// A public project with everything the NDA rule asks for.
models::Project stored() {
  models::Project p;
  p.ID = 7;
  // The three times differ, so a mix-up between them shows: the update is 500 seconds after the
  // creation, and the project date lies 10,000,000 seconds before it.
  p.CreatedAt = Timestamp::FromUnix(1700000000, 0);
  p.UpdatedAt = Timestamp::FromUnix(1700000500, 0);
  p.Date = Timestamp::FromUnix(1690000000, 0);
  p.Slug = "weather-board";
  p.Title = "Weather Board";
  p.Description = "Forecasts";
  p.SourceCode = "/uploads/source-code/weather.zip";
  p.Repository = "https://git.example/weather";
  p.URL = "https://weather.example";
  p.Role = "Developer";
  p.Type = std::vector<std::string>{"FRONTEND"};
  p.Photos = std::vector<std::string>{"/uploads/photos/a.webp"};
  models::StackItem go;
  go.ID = 3;
  go.Title = "Go";
  // Update tests start from this one-item stack and expect it to be gone from the project that is
  // saved, because links travel in a separate argument.
  p.Stack = std::vector<models::StackItem>{go};
  return p;
}

// Fills the request so that Create gets past its checks. The stack is unsorted and holds 5 twice,
// so sorting or removing duplicates on the way to the store would be noticed.
ProjectRequest request() {
  return {.Title = "Tom & Jerry's App!",
          .Description = "Cartoon",
          .Date = "2026-03-01",
          .IsNDA = false,
          .SourceCode = "/uploads/source-code/tj.zip",
          .URL = "https://tj.example",
          .Role = "Lead",
          .Photos = std::vector<std::string>{"/uploads/photos/tj.webp"},
          .Stack = std::vector<std::uint64_t>{5, 2, 5},
          .Repository = "https://git.example/tj",
          .Type = std::vector<std::string>{"FRONTEND", "BACKEND"}};
}

TEST(ProjectServiceCreate, BuildsTheProjectFromTheRequest) {
  FakeRepository repo;
  // Only the repository is wired in; create, update and read run without a media service or task
  // runner.
  Service service{{.Repository = &repo}};
  auto created = service.Create(request());
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_EQ(repo.created.size(), 1u);
  const models::Project& p = repo.created[0];
  // The service leaves the ID at zero for the store to assign.
  EXPECT_EQ(p.ID, 0u);
  // The ampersand turns into "and", the apostrophe disappears and the closing exclamation mark
  // leaves no trailing hyphen.
  EXPECT_EQ(p.Slug, "tom-and-jerrys-app");
  EXPECT_EQ(p.Title, "Tom & Jerry's App!");
  // A date without a time is taken as midnight UTC.
  EXPECT_EQ(p.Date.RFC3339(), "2026-03-01T00:00:00Z");
  EXPECT_EQ(p.Description, "Cartoon");
  EXPECT_EQ(p.SourceCode, "/uploads/source-code/tj.zip");
  EXPECT_EQ(p.URL, "https://tj.example");
  EXPECT_EQ(p.Repository, "https://git.example/tj");
  EXPECT_EQ(p.Role, "Lead");
  EXPECT_FALSE(p.IsNDA);
  EXPECT_EQ(p.Type, request().Type);
  EXPECT_EQ(p.Photos, request().Photos);
  EXPECT_THAT(ids(p.Stack), ElementsAre(5u, 2u, 5u));  // order and duplicates kept
  EXPECT_EQ(created->ID, 40u);
}

TEST(ProjectServiceCreate, PassesStoreErrorsOnUnchanged) {
  FakeRepository repo;
  repo.create_error = Wrap(db::ErrDuplicatedKey, "insert project");
  Service service{{.Repository = &repo}};
  // The store wraps the key error in context, while the expectation names the bare error, so the
  // match has to see through the wrapping.
  EXPECT_THAT(service.Create(request()), FailsWith(db::ErrDuplicatedKey));
}

TEST(ProjectServiceUpdate, MergesGivenFieldsAndKeepsTheRest) {
  FakeRepository repo;
  repo.by_id = stored();
  Service service{{.Repository = &repo}};
  // An empty description that is given counts as a value and overwrites "Forecasts". Fields left
  // out of the DTO, such as the URL, keep what was stored.
  ProjectUpdateDTO dto{.Title = "Storm Board",
                       .Description = "",
                       .Date = "2025-12-31",
                       .Role = "Architect",
                       .Type = std::vector<std::string>{"BACKEND"}};
  auto updated = service.Update(7, dto);
  ASSERT_TRUE(updated) << updated.error().Message();
  ASSERT_EQ(repo.updated.size(), 1u);
  const models::Project& p = repo.updated[0];
  const models::Project before = stored();
  EXPECT_EQ(p.ID, 7u);
  EXPECT_EQ(p.Slug, "weather-board");  // a new title never moves the public address
  EXPECT_EQ(p.Title, "Storm Board");
  EXPECT_EQ(p.Description, "");
  EXPECT_EQ(p.Role, "Architect");
  EXPECT_EQ(p.Date.RFC3339(), "2025-12-31T00:00:00Z");
  EXPECT_EQ(p.Type, dto.Type);
  EXPECT_EQ(p.CreatedAt, before.CreatedAt);
  EXPECT_EQ(p.SourceCode, before.SourceCode);
  EXPECT_EQ(p.URL, before.URL);
  EXPECT_EQ(p.Repository, before.Repository);
  EXPECT_EQ(p.IsNDA, before.IsNDA);
  EXPECT_EQ(p.Photos, before.Photos);
  EXPECT_FALSE(p.Stack.has_value());  // the save never writes stack items
  // No replacement list means the stored links are left alone, which is why an update without a
  // stack does not lose them.
  EXPECT_FALSE(repo.replacements[0].has_value());
  EXPECT_FALSE(updated->Stack.has_value());
}

TEST(ProjectServiceUpdate, AnEmptyDtoSavesTheStoredValuesWithTheStoredDate) {
  FakeRepository repo;
  repo.by_id = stored();
  Service service{{.Repository = &repo}};
  ASSERT_TRUE(service.Update(7, {}));
  const models::Project& p = repo.updated.at(0);
  const models::Project before = stored();
  EXPECT_EQ(p.Title, before.Title);
  EXPECT_EQ(p.Description, before.Description);
  EXPECT_EQ(p.Date, before.Date);
  // The local flag is compared on its own as well, so a date that changed zone by being formatted
  // and parsed again would show up here.
  EXPECT_EQ(p.Date.IsLocal(), before.Date.IsLocal());
}

// One row of the table: the stack ids put in the DTO and the replacement list the store should
// receive. Absent stays absent, an empty list arrives as an empty list, and {2, 3} arrives as {2,
// 3}.
struct StackCase {
  std::string_view name;
  Ids given;
  std::optional<std::vector<std::uint64_t>> want;  // nullopt: no replacement list at all
};

class ProjectServiceStack : public ::testing::TestWithParam<StackCase> {};

TEST_P(ProjectServiceStack, ReplacesLinksOnlyWhenStackIsGiven) {
  FakeRepository repo;
  repo.by_id = stored();
  Service service{{.Repository = &repo}};
  auto updated = service.Update(7, {.Stack = GetParam().given});
  ASSERT_TRUE(updated) << updated.error().Message();
  const auto& replacement = repo.replacements.at(0);
  // Presence is compared before content, since ids() would make a missing list and an empty one
  // look the same.
  ASSERT_EQ(replacement.has_value(), GetParam().want.has_value());
  if (replacement) {
    EXPECT_EQ(ids(replacement), *GetParam().want);
  }
}

// The last argument turns each case name into the test's suffix. GoogleTest needs those suffixes
// to be unique and made of letters and digits, so new cases must follow that.
INSTANTIATE_TEST_SUITE_P(
    Service, ProjectServiceStack,
    ::testing::Values(StackCase{"NotGiven", std::nullopt, std::nullopt},
                      StackCase{"EmptyRemovesAll", std::vector<std::uint64_t>{},
                                std::vector<std::uint64_t>{}},
                      StackCase{"ExactlyTheListed", std::vector<std::uint64_t>{2, 3},
                                std::vector<std::uint64_t>{2, 3}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One row of the table: an edit applied to the stored project before the update, the DTO, and the
// exact message expected if the merged result is refused.
struct PublicCase {
  std::string_view name;
  std::function<void(models::Project&)> stored;
  ProjectUpdateDTO dto;
  std::string_view want;  // empty: passes
};

class ProjectServicePublic : public ::testing::TestWithParam<PublicCase> {};

TEST_P(ProjectServicePublic, AppliesTheNdaRuleToTheMergedProject) {
  const PublicCase& c = GetParam();
  FakeRepository repo;
  models::Project p = stored();
  c.stored(p);
  repo.by_id = p;
  Service service{{.Repository = &repo}};
  auto updated = service.Update(7, c.dto);
  // Success cases end here, because the checks further down read error(), which must not be called
  // on a result that holds a value.
  if (c.want.empty()) {
    EXPECT_TRUE(updated) << updated.error().Message();
    EXPECT_EQ(repo.updated.size(), 1u);
    return;
  }
  ASSERT_THAT(updated, FailsWith(ErrPublicProjectIncomplete));
  EXPECT_EQ(updated.error().Message(), c.want);
  EXPECT_THAT(repo.updated, IsEmpty());  // nothing written
}

// Source code and photos stay in place, so lifting the NDA afterwards leaves exactly the URL and
// repository to complain about.
void ndaWithoutLinks(models::Project& p) {
  p.IsNDA = true;
  p.URL.clear();
  p.Repository.clear();
}

// The rule looks at the outcome of the merge, not at the DTO alone. Renaming a public project
// fails if its stored fields are incomplete, and setting the NDA in the same update lets an empty
// URL pass. Missing fields are named in a fixed order: sourceCode, url, repository, photos.
INSTANTIATE_TEST_SUITE_P(
    Service, ProjectServicePublic,
    ::testing::Values(
        PublicCase{"ClearingNdaNamesTheMissingLinks",
                   ndaWithoutLinks,
                   {.IsNDA = false},
                   "a project that is not under NDA requires: url, repository"},
        PublicCase{"EverythingMissingInOrder",
                   [](models::Project& p) {
                     p.SourceCode.clear();
                     p.URL.clear();
                     p.Repository.clear();
                     // An absent photo list counts as missing just as an empty one does; the two
                     // cases after this one cover the empty list.
                     p.Photos.reset();
                   },
                   {.Title = "Renamed"},
                   "a project that is not under NDA requires: sourceCode, url, repository, "
                   "photos"},
        PublicCase{"EmptyingPhotos",
                   [](models::Project&) {},
                   {.Photos = std::vector<std::string>{}},
                   "a project that is not under NDA requires: photos"},
        PublicCase{"StoredEmptyPhotosFailEveryLaterUpdate",
                   [](models::Project& p) { p.Photos = std::vector<std::string>{}; },
                   {.Description = "new"},
                   "a project that is not under NDA requires: photos"},
        PublicCase{
            "GivingTheMissingFieldsPasses",
            ndaWithoutLinks,
            {.IsNDA = false, .URL = "https://x.example", .Repository = "https://git.example/x"},
            ""},
        PublicCase{"NdaProjectNeedsNothing", ndaWithoutLinks, {.Title = "Secret"}, ""},
        PublicCase{"SettingNdaLetsLinksGo",
                   [](models::Project& p) { p.URL.clear(); },
                   {.IsNDA = true},
                   ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ProjectServicePublicError, IsMatchedByIdentityNotText) {
  FakeRepository repo;
  models::Project p = stored();
  p.URL.clear();
  repo.by_id = p;
  Service service{{.Repository = &repo}};
  // Even an empty DTO runs the rule, here against a stored project without a URL.
  auto updated = service.Update(7, {});
  ASSERT_FALSE(updated);
  // An error newly built from the leading words of the message must not match. Callers have to
  // compare with the declared error, not with its text.
  EXPECT_FALSE(Is(updated.error(), Error{"a project that is not under NDA requires"}));
  EXPECT_FALSE(Is(updated.error(), db::ErrRecordNotFound));
}

TEST(ProjectServiceUpdate, PassesStoreErrorsOnUnchanged) {
  FakeRepository repo;
  repo.by_id = std::unexpected(Wrap(db::ErrRecordNotFound, "read project"));
  Service service{{.Repository = &repo}};
  EXPECT_THAT(service.Update(7, {}), FailsWith(db::ErrRecordNotFound));
  // The failed read ends the update before a save is tried.
  EXPECT_THAT(repo.updated, IsEmpty());

  repo.by_id = stored();
  repo.update_error = db::ErrRecordNotFound;  // deleted between the read and the save
  EXPECT_THAT(service.Update(7, {}), FailsWith(db::ErrRecordNotFound));
  // The fake does not check stack ids; the preset error plays the part of a store refusing item
  // 99.
  repo.update_error = db::ErrForeignKey;
  EXPECT_THAT(service.Update(7, {.Stack = std::vector<std::uint64_t>{99}}),
              FailsWith(db::ErrForeignKey));
}

TEST(ProjectServiceRead, ListsInStoreOrderWithTheirStacks) {
  FakeRepository repo;
  models::Project second = stored();
  second.ID = 8;
  second.Slug = "second";
  second.Stack = std::vector<models::StackItem>{};
  repo.all = std::vector<models::Project>{stored(), second};
  Service service{{.Repository = &repo}};
  auto all = service.GetAll();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->Length, 2);
  ASSERT_EQ(all->Items.size(), 2u);
  EXPECT_EQ(all->Items[0].Slug, "weather-board");
  ASSERT_EQ(all->Items[0].Stack.size(), 1u);
  EXPECT_EQ(all->Items[0].Stack[0].Title, "Go");
  EXPECT_EQ(all->Items[1].ID, 8u);

  repo.all = std::vector<models::Project>{};
  auto none = service.GetAll();
  ASSERT_TRUE(none);
  // With no projects the list must be written as an empty array, not null, next to a length of 0.
  EXPECT_EQ(res::Serialize(res::ToJson(*none)), R"({"items":[],"length":0})");
}

TEST(ProjectServiceRead, GetBySlugAsksForTheExactSlugAndPassesNotFoundOn) {
  FakeRepository repo;
  repo.by_slug = std::unexpected(db::ErrRecordNotFound);
  Service service{{.Repository = &repo}};
  // The capitals and the trailing space are deliberate: the service must hand the slug over as
  // received, without trimming it or changing its case.
  EXPECT_THAT(service.GetBySlug("Weather-Board "), FailsWith(db::ErrRecordNotFound));
  EXPECT_THAT(repo.slugs, ElementsAre("Weather-Board "));
}

// --- Delete and its photo cleanup ---------------------------------------------------------------

models::Project withPhotos(std::vector<std::string> photos) {
  models::Project p = stored();
  p.Photos = std::move(photos);
  return p;
}

class ProjectServiceDelete : public ::testing::Test {
 protected:
  // Waits even in tests that did not, so no task still uses the fakes when the fixture is
  // destroyed.
  void TearDown() override { EXPECT_TRUE(tasks_.WaitIdle(kWait)); }

  // Uses EXPECT for the wait because GoogleTest's ASSERT macros return without a value and cannot
  // stand in a function that returns a result.
  Result<models::Project> DeleteAndWait(const Context& ctx = Context{}) {
    auto deleted = service_.Delete(ctx, 7);
    EXPECT_TRUE(tasks_.WaitIdle(kWait));
    return deleted;
  }

  LogCapture logs_;
  FakeRepository repo_;
  FakeMedia media_;
  BackgroundTasks tasks_;
  // Declared last because it takes the addresses of the members before it. Members are destroyed
  // in reverse order, so the service goes first, then the runner, and only then the fakes and the
  // log capture.
  Service service_{{.Repository = &repo_, .MediaService = &media_, .Tasks = &tasks_}};
};

TEST_F(ProjectServiceDelete, ASecondPhotoFailingIsLoggedAndTheOthersStillGo) {
  repo_.by_id = withPhotos(
      {"/uploads/photos/1.webp", R"(/uploads/photos/2 "b".webp)", "/uploads/photos/3.webp"});
  media_.behaviour = [](const Context&, std::string_view path) -> Result<void> {
    // Only the second path contains a 2 followed by a space, so just that removal fails.
    if (path.find("2 ") != std::string_view::npos) return std::unexpected(media::ErrObjectNotFound);
    return {};
  };
  auto deleted = DeleteAndWait();
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->ID, 7u);
  EXPECT_FALSE(deleted->Stack.has_value());
  // Three photos share one task, which handles them in list order.
  EXPECT_EQ(tasks_.StartedCount(), 1u);
  EXPECT_THAT(media_.Paths(), ElementsAre("/uploads/photos/1.webp", R"(/uploads/photos/2 "b".webp)",
                                          "/uploads/photos/3.webp"));
  // The path is logged in quotes with its own quotes escaped, so a file name cannot blur where the
  // path ends.
  EXPECT_THAT(logs_.Messages(),
              ElementsAre(R"(project: failed to delete photo "/uploads/photos/2 \"b\".webp": )"
                          "media: object not found"));
}

TEST_F(ProjectServiceDelete, KeepsPhotosStillInUseAndSkipsOnesItCannotCheck) {
  repo_.by_id = withPhotos(
      {"/uploads/photos/shared.webp", "/uploads/photos/unknown.webp", "/uploads/photos/own.webp"});
  repo_.in_use = [](std::string_view path) -> Result<bool> {
    if (path.ends_with("shared.webp")) return true;
    // If the check itself fails, the photo is kept: the service cannot tell whether another
    // project still shows it. Only own.webp, with a clear "not in use", reaches the media service.
    if (path.ends_with("unknown.webp")) return std::unexpected(Error{"connection lost"});
    return false;
  };
  ASSERT_TRUE(DeleteAndWait());
  EXPECT_THAT(media_.Paths(), ElementsAre("/uploads/photos/own.webp"));
  EXPECT_THAT(logs_.Messages(),
              ElementsAre(R"(project: photo "/uploads/photos/shared.webp" still in use, kept)",
                          R"(project: failed to delete photo "/uploads/photos/unknown.webp": )"
                          "connection lost"));
}

TEST_F(ProjectServiceDelete, AnExceptionEndsTheTaskWithOneLineAndSkipsTheRest) {
  repo_.by_id = withPhotos({"/uploads/photos/1.webp", "/uploads/photos/2.webp"});
  media_.behaviour = [](const Context&, std::string_view) -> Result<void> {
    throw std::runtime_error("boom");
  };
  auto deleted = DeleteAndWait();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Photos,
            withPhotos({"/uploads/photos/1.webp", "/uploads/photos/2.webp"}).Photos);
  // The first path is recorded although its removal threw, and the second was never tried. A
  // returned error skips one photo; an exception ends the whole loop.
  EXPECT_THAT(media_.Paths(), ElementsAre("/uploads/photos/1.webp"));
  EXPECT_THAT(logs_.Messages(), ElementsAre("project: photo cleanup panicked: boom"));
}

TEST_F(ProjectServiceDelete, RunsWithTheRequestValuesButNotItsCancellation) {
  static const ContextKey key{"trace"};
  auto [request_ctx, cancel_request] = WithCancel(Context{}.WithValue(key, 42));
  cancel_request();  // the client has gone before the task runs
  repo_.by_id = withPhotos({"/uploads/photos/1.webp"});
  // Taken before the delete to give the deadline a lower bound. The cleanup's time starts
  // somewhere between this moment and the later check, so the deadline must fall between the two
  // times plus the timeout.
  const auto before = Context::Clock::now();
  ASSERT_TRUE(DeleteAndWait(request_ctx));
  ASSERT_TRUE(media_.LastContext().has_value());
  // No context error at the moment of the media call shows that the cancelled request did not
  // carry over, while the value 42 did.
  EXPECT_FALSE(media_.ErrAtCall().has_value());
  ASSERT_NE(media_.LastContext()->Value<int>(key), nullptr);
  EXPECT_EQ(*media_.LastContext()->Value<int>(key), 42);
  auto deadline = media_.LastContext()->Deadline();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + mediaCleanupTimeout);
  EXPECT_LE(*deadline, Context::Clock::now() + mediaCleanupTimeout);
  // Released when the task ended rather than left to run out.
  EXPECT_TRUE(Is(media_.LastContext()->Err().value_or(Error{"live"}), ErrCanceled));
  EXPECT_THAT(logs_.Messages(), IsEmpty());
}

TEST_F(ProjectServiceDelete, StartsNoTaskWithoutPhotosOrAfterAFailedDelete) {
  // A missing photo list and an empty one are both tried, as neither leaves anything to clean up.
  for (auto photos : {models::StringList{}, models::StringList{std::vector<std::string>{}}}) {
    models::Project p = stored();
    p.Photos = photos;
    repo_.by_id = p;
    ASSERT_TRUE(service_.Delete(Context{}, 7));
  }
  repo_.by_id = stored();
  repo_.delete_error = Error{"delete project: connection lost"};
  EXPECT_THAT(service_.Delete(Context{}, 7), FailsWith(*repo_.delete_error));
  repo_.by_id = std::unexpected(db::ErrRecordNotFound);
  EXPECT_THAT(service_.Delete(Context{}, 7), FailsWith(db::ErrRecordNotFound));

  // Two deletes without photos and the one that failed make three. The last call stopped at the
  // failed read and never reached the store's delete.
  EXPECT_EQ(repo_.deleted.size(), 3u);
  EXPECT_EQ(tasks_.StartedCount(), 0u);
  EXPECT_THAT(media_.Paths(), IsEmpty());
}

TEST(ProjectServiceDeleteTask, AnswersBeforeTheRemovalAndOutlivesTheService) {
  FakeRepository repo;
  repo.by_id = withPhotos({"/uploads/photos/1.webp"});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool saw_release = false;
  FakeMedia media;
  // Holds the removal until the test releases it. The wait is bounded, so a service that waited
  // for its task would come back late with saw_release false instead of blocking forever.
  media.behaviour = [&](const Context&, std::string_view) -> Result<void> {
    saw_release = released.wait_for(kWait) == std::future_status::ready;
    return {};
  };
  BackgroundTasks tasks;
  auto service = std::make_unique<Service>(
      ServiceDeps{.Repository = &repo, .MediaService = &media, .Tasks = &tasks});
  ASSERT_TRUE(service->Delete(Context{}, 7));  // would block until kWait if it waited
  // Destroys the service while the removal has yet to be released, so the task must own, or reach
  // through the dependencies, what it still needs.
  service.reset();
  release.set_value();
  ASSERT_TRUE(tasks.WaitIdle(kWait));
  EXPECT_TRUE(saw_release);
  EXPECT_THAT(media.Paths(), ElementsAre("/uploads/photos/1.webp"));
}

}  // namespace
}  // namespace quillon::project
