/*
 * Runs tasks through BackgroundTasks and checks what context they get, how they end and what is
 * logged. Start hands each task a context derived from the caller's and bounded by a time limit;
 * WaitIdle and the destructor are the two ways to wait for the tasks. Variables that a task
 * captures by reference are declared before the BackgroundTasks object, so that they outlive its
 * tasks even when an assertion leaves the test early.
 */
#include "platform/background_tasks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace quillon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Upper bound for WaitIdle, which returns false when tasks still run at its end. A passing test
// goes on as soon as the tasks are over, so a generous value costs nothing.
constexpr auto kWait = 10s;
const ContextKey kTrace{"trace"};

// The log capture is a fixture member: it exists before the test body starts and outlasts the
// body's locals, including a BackgroundTasks object that may still log while it is being
// destroyed.
class BackgroundTasksTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() { return logs_.Messages(); }
  quillon::testing::LogCapture logs_;
};

TEST_F(BackgroundTasksTest, KeepsTheParentsValuesButOutlivesItsCancellation) {
  auto [parent, cancel_parent] = WithCancel(Context{}.WithValue(kTrace, 42));
  std::promise<void> parent_gone;
  std::optional<Context> seen;
  std::optional<Error> err_after_parent_gone;
  // Read before Start, so the task's deadline cannot be earlier than this plus 30s, however slowly
  // the test runs.
  const auto before = Context::Clock::now();
  {
    BackgroundTasks tasks;
    tasks.Start(parent, 30s,
                {.Run =
                     [&](const Context& ctx) {
                       seen = ctx;
                       // Holds the task until the parent has been cancelled, so that the Err read
                       // next really shows whether the cancellation came through.
                       parent_gone.get_future().wait();
                       err_after_parent_gone = ctx.Err();
                     },
                 .PanicLog = "test: panicked"});
    cancel_parent();  // the request ends while the task runs
    parent_gone.set_value();
    ASSERT_TRUE(tasks.WaitIdle(kWait));
    EXPECT_EQ(tasks.StartedCount(), 1u);
  }
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(err_after_parent_gone.has_value());
  ASSERT_NE(seen->Value<int>(kTrace), nullptr);
  EXPECT_EQ(*seen->Value<int>(kTrace), 42);
  ASSERT_TRUE(seen->Deadline().has_value());
  EXPECT_GE(*seen->Deadline(), before + 30s);
  // Released once Run returned, not left to run out.
  EXPECT_TRUE(Is(seen->Err().value_or(Error{"live"}), ErrCanceled));
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(BackgroundTasksTest, TheLimitEndsATaskThatWaitsOnItsContext) {
  BackgroundTasks tasks;
  std::optional<Error> why;
  tasks.Start(Context{}, 50ms, {.Run = [&](const Context& ctx) {
                // Nobody cancels this context, so just the 50ms limit can end the wait, and the
                // reason has to be the deadline.
                ctx.Wait();
                why = ctx.Err();
              }});
  ASSERT_TRUE(tasks.WaitIdle(kWait));
  ASSERT_TRUE(why.has_value());
  EXPECT_TRUE(Is(*why, ErrDeadlineExceeded));
}

// A std::exception adds its what() to PanicLog, giving "project: photo cleanup panicked: boom";
// any other thrown value, here the int 7, is logged as "unknown exception". Waiting between the
// two starts fixes the order of the lines that ElementsAre expects.
TEST_F(BackgroundTasksTest, AThrowingTaskIsLoggedAndCountedFinished) {
  BackgroundTasks tasks;
  tasks.Start(Context{}, 30s,
              {.Run = [](const Context&) { throw std::runtime_error("boom"); },
               .PanicLog = "project: photo cleanup panicked"});
  ASSERT_TRUE(tasks.WaitIdle(kWait));
  tasks.Start(
      Context{}, 30s,
      {.Run = [](const Context&) { throw 7; }, .PanicLog = "documents: media cleanup panicked"});
  ASSERT_TRUE(tasks.WaitIdle(kWait));
  EXPECT_EQ(tasks.StartedCount(), 2u);
  EXPECT_THAT(Lines(), ElementsAre("project: photo cleanup panicked: boom",
                                   "documents: media cleanup panicked: unknown exception"));
}

TEST_F(BackgroundTasksTest, StartNeverWaitsAndTheOwnerWaitsForRunningTasks) {
  std::promise<void> release;
  // A shared_future lets three tasks wait for the one release; get_future may be called just once
  // on a promise.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done = 0;
  auto tasks = std::make_unique<BackgroundTasks>();
  for (int i = 0; i < 3; ++i)
    tasks->Start(Context{}, 30s, {.Run = [&](const Context&) {
                   released.wait();
                   // Keeps the tasks busy for a while after the release, so a destructor that did
                   // not wait would leave done below 3.
                   std::this_thread::sleep_for(20ms);
                   ++done;
                 }});
  // Start returned with every task blocked; a wait bounded by a deadline gives up.
  EXPECT_FALSE(tasks->WaitIdle(Context::Clock::now() + 20ms));
  EXPECT_EQ(done.load(), 0);
  release.set_value();
  tasks.reset();  // returns only once every task is over
  EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace quillon
