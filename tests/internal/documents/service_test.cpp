// The document service over a fake store and a fake media service: what a delete removes, when
// it starts a cleanup task and what that task logs.
#include "internal/documents/service.hpp"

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

#include "internal/documents/errors.hpp"
#include "internal/media/storage.hpp"
#include "platform/context.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/matchers.hpp"
#include "support/media.hpp"

namespace quillon::documents {
namespace {

using quillon::testing::FailsWith;
using quillon::testing::FakeMedia;
using quillon::testing::LogCapture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bounds each wait in these tests, so a task that hangs fails its test instead of blocking the
// whole run.
constexpr std::chrono::seconds kWait{10};

// Read by the test only after the cleanup tasks are idle, which orders the writes before it.
class FakeRepository : public IDocumentRepository {
 public:
  // A blank document is how this store says that no row matches, so a test that wants a hit has to
  // set by_id first.
  Result<models::Document> by_id = models::Document{};
  Result<models::Document> delete_result = models::Document{};
  // With false, the default, the cleanup goes on to the media service; true or an error stops it
  // there.
  Result<bool> in_use = false;

  std::vector<std::uint64_t> deleted;
  std::vector<std::string> checked;

  Result<std::vector<models::Document>> GetAll() override {
    return std::vector<models::Document>{};
  }
  Result<models::Document> GetById(std::uint64_t) override { return by_id; }
  Result<std::vector<models::Document>> GetByType(const enums::DocumentType&) override {
    return std::vector<models::Document>{};
  }
  Result<models::Document> Create(std::string, std::string, enums::DocumentType) override {
    return models::Document{};
  }
  Result<models::Document> Delete(models::Document document) override {
    // Recorded before the result is returned, so a delete that fails leaves its id here too.
    deleted.push_back(document.ID);
    return delete_result;
  }
  Result<bool> PathInUse(std::string_view path) override {
    // Copied into a string, because the view may point into memory of a task that is over by the
    // time the test looks.
    checked.emplace_back(path);
    return in_use;
  }
};

// Builds the row with ID 5. Passing an empty path gives a document that has no file to clean up.
models::Document stored(std::string path = "/uploads/documents/cv.pdf") {
  models::Document d;
  d.ID = 5;
  d.Title = "CV";
  d.Path = std::move(path);
  d.Type = "DOCUMENT";
  return d;
}

class DocumentServiceDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.by_id = stored();
    repo_.delete_result = stored();
  }
  // Waits even when a test returned early on a failed assertion, so no cleanup task is still using
  // the fakes when the fixture is destroyed.
  void TearDown() override { EXPECT_TRUE(tasks_.WaitIdle(kWait)); }

  // Members are destroyed from the bottom up: the service and the tasks go first, then the fakes
  // and the log capture that they use. Keep service_ last, as it takes pointers to the members
  // above it.
  LogCapture logs_;
  FakeRepository repo_;
  FakeMedia media_;
  BackgroundTasks tasks_;
  Service service_{{.Repository = &repo_, .MediaService = &media_, .Tasks = &tasks_}};
};

TEST_F(DocumentServiceDelete, MissingIdIsNotFoundAndTouchesNothing) {
  repo_.by_id = models::Document{};
  EXPECT_THAT(service_.Delete(Context{}, 9), FailsWith(ErrDocumentNotFound));
  // Sentinel errors are compared by identity, so a different error with the same text does not
  // match.
  EXPECT_FALSE(Is(ErrDocumentNotFound, Error{"document not found"}));
  EXPECT_THAT(repo_.deleted, IsEmpty());
  EXPECT_EQ(tasks_.StartedCount(), 0u);
}

TEST_F(DocumentServiceDelete, StoreErrorsArePassedOnAndStartNoTask) {
  const Error read_failed{"read document: connection lost"};
  repo_.by_id = std::unexpected(read_failed);
  EXPECT_THAT(service_.Delete(Context{}, 5), FailsWith(read_failed));
  EXPECT_THAT(repo_.deleted, IsEmpty());

  const Error delete_failed{"delete document: connection lost"};
  // The read works again, so this second call gets as far as the delete. The first call stopped at
  // the read and recorded nothing, which is why a single 5 is expected below.
  repo_.by_id = stored();
  repo_.delete_result = std::unexpected(delete_failed);
  EXPECT_THAT(service_.Delete(Context{}, 5), FailsWith(delete_failed));
  EXPECT_THAT(repo_.deleted, ElementsAre(5u));

  EXPECT_EQ(tasks_.StartedCount(), 0u);
  EXPECT_TRUE(media_.Paths().empty());
}

TEST_F(DocumentServiceDelete, RemovesTheFileOnceWithTheRequestValuesButNotItsCancellation) {
  static const ContextKey key{"trace"};
  auto [request_ctx, cancel_request] = WithCancel(Context{}.WithValue(key, 42));
  cancel_request();  // the request has ended before the task runs

  // Taken before the call to give the earliest moment from which the task's deadline can have been
  // counted.
  const auto before = Context::Clock::now();
  auto deleted = service_.Delete(request_ctx, 5);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->ID, 5u);
  EXPECT_EQ(deleted->Path, "/uploads/documents/cv.pdf");
  ASSERT_TRUE(tasks_.WaitIdle(kWait));

  EXPECT_EQ(tasks_.StartedCount(), 1u);
  EXPECT_THAT(repo_.checked, ElementsAre("/uploads/documents/cv.pdf"));
  EXPECT_THAT(media_.Paths(), ElementsAre("/uploads/documents/cv.pdf"));
  ASSERT_TRUE(media_.LastContext().has_value());
  // The request was cancelled before Delete was called, so no error at the time of the call shows
  // that the task's context did not inherit the cancellation. The context's present state cannot
  // show this, because it is cancelled once the task ends.
  EXPECT_FALSE(media_.ErrAtCall().has_value());
  ASSERT_NE(media_.LastContext()->Value<int>(key), nullptr);
  EXPECT_EQ(*media_.LastContext()->Value<int>(key), 42);
  auto deadline = media_.LastContext()->Deadline();
  ASSERT_TRUE(deadline.has_value());
  // The timeout starts somewhere between `before` and the moment the fake was called, so the
  // deadline is held between two bounds and not compared with one exact value.
  EXPECT_GE(*deadline, before + mediaCleanupTimeout);
  EXPECT_LE(*deadline, media_.CalledAt() + mediaCleanupTimeout);
  // Released when the task ended, not left to run out.
  EXPECT_TRUE(Is(media_.LastContext()->Err().value_or(Error{"live"}), ErrCanceled));
  EXPECT_THAT(logs_.Messages(), IsEmpty());
}

TEST_F(DocumentServiceDelete, EmptyPathOrNoMediaServiceStartsNoTask) {
  // delete_result still carries the cv.pdf path, so a count of zero shows that the decision rests
  // on the document that was read, not on the one the delete returned.
  repo_.by_id = stored("");
  ASSERT_TRUE(service_.Delete(Context{}, 5));
  EXPECT_EQ(tasks_.StartedCount(), 0u);

  repo_.by_id = stored();
  // A separate task group keeps this count apart from the fixture's. It is declared before the
  // service that points to it, so it is destroyed after it.
  BackgroundTasks without_media_tasks;
  Service without_media{{.Repository = &repo_, .Tasks = &without_media_tasks}};
  auto deleted = without_media.Delete(Context{}, 5);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Path, "/uploads/documents/cv.pdf");
  EXPECT_EQ(without_media_tasks.StartedCount(), 0u);

  // Both documents were deleted from the store; what is skipped is the cleanup, including its
  // check whether the path is still in use.
  EXPECT_THAT(repo_.deleted, ElementsAre(5u, 5u));
  EXPECT_TRUE(media_.Paths().empty());
  EXPECT_TRUE(repo_.checked.empty());
}

// One outcome of the cleanup: `in_use` is the store's answer about the path and may be an error,
// `media` is what the removal does and may throw, and `want` is the full list of log lines.
struct CleanupCase {
  std::string_view name;
  Result<bool> in_use;
  std::function<Result<void>(const Context&)> media;
  bool media_called;
  std::vector<std::string> want;
};

class DocumentServiceCleanup : public ::testing::TestWithParam<CleanupCase> {};

// A quote in the path shows the quoting of the log lines.
constexpr std::string_view kOddPath = R"(/uploads/documents/a "b".pdf)";

TEST_P(DocumentServiceCleanup, LogsTheOutcomeAndNeverChangesTheAnswer) {
  const CleanupCase& c = GetParam();
  LogCapture logs;
  FakeRepository repo;
  // delete_result is left blank here, so the path expected in the answer can only come from the
  // document read before the delete.
  repo.by_id = stored(std::string(kOddPath));
  repo.in_use = c.in_use;
  FakeMedia media;
  media.behaviour = [&](const Context& ctx, std::string_view) { return c.media(ctx); };
  BackgroundTasks tasks;
  Service service{{.Repository = &repo, .MediaService = &media, .Tasks = &tasks}};

  auto deleted = service.Delete(Context{}, 5);
  // Checked ahead of `deleted`, so a failed delete cannot end the test while a task still refers
  // to the local fakes.
  ASSERT_TRUE(tasks.WaitIdle(kWait));
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->Path, kOddPath);
  EXPECT_EQ(media.Paths().size(), c.media_called ? 1u : 0u);
  EXPECT_EQ(logs.Messages(), c.want);
}

Result<void> succeeds(const Context&) { return {}; }

// A use check that fails counts as a reason to keep the file: CheckFails never reaches the media
// service, yet logs the same prefix as a failed removal. In the raw strings each quote of the path
// appears as \" inside the outer quotes. The last argument turns `name` into the test name, so it
// must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Service, DocumentServiceCleanup,
    ::testing::Values(
        CleanupCase{"Removed", false, succeeds, true, {}},
        CleanupCase{"MediaFails",
                    false,
                    [](const Context&) -> Result<void> {
                      // A file that is already gone is still logged as a failed removal, not
                      // treated as done.
                      return std::unexpected(media::ErrObjectNotFound);
                    },
                    true,
                    {R"(documents: failed to delete media "/uploads/documents/a \"b\".pdf": )"
                     "media: object not found"}},
        CleanupCase{"MediaThrows",
                    false,
                    [](const Context&) -> Result<void> { throw std::runtime_error("boom"); },
                    true,
                    {"documents: media cleanup panicked: boom"}},
        CleanupCase{"StillInUse",
                    true,
                    succeeds,
                    false,
                    {R"(documents: media "/uploads/documents/a \"b\".pdf" still in use, kept)"}},
        CleanupCase{"CheckFails",
                    std::unexpected(Error{"connection lost"}),
                    succeeds,
                    false,
                    {R"(documents: failed to delete media "/uploads/documents/a \"b\".pdf": )"
                     "connection lost"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DocumentServiceTask, AnswersBeforeTheRemovalAndOutlivesTheService) {
  FakeRepository repo;
  repo.by_id = stored();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A plain bool is enough, since the task writes it and the test reads it only after WaitIdle.
  bool saw_release = false;
  FakeMedia media;
  media.behaviour = [&](const Context&, std::string_view) -> Result<void> {
    // Becomes true only if the release arrives within the wait, so a timeout shows up as a failed
    // check at the end.
    saw_release = released.wait_for(kWait) == std::future_status::ready;
    return {};
  };
  BackgroundTasks tasks;
  auto service = std::make_unique<Service>(
      ServiceDeps{.Repository = &repo, .MediaService = &media, .Tasks = &tasks});

  ASSERT_TRUE(service->Delete(Context{}, 5));  // would hang until kWait if it waited
  // The service is destroyed while its task is unfinished, as the removal cannot complete before
  // the release below. The task therefore must not reach back into the service.
  service.reset();
  release.set_value();
  ASSERT_TRUE(tasks.WaitIdle(kWait));
  EXPECT_TRUE(saw_release);
  EXPECT_THAT(media.Paths(), ElementsAre("/uploads/documents/cv.pdf"));
}

}  // namespace
}  // namespace quillon::documents
