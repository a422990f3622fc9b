/*
 * Checks how contexts pass on cancellation, deadlines and values. WithCancel, WithTimeout and
 * WithDeadline each return a child context and the function that cancels it; cancellation and
 * deadlines travel from parent to child, not upwards. WithoutCancel cuts that link but keeps the
 * values. Tests that wait for an event use far longer outer limits, so a slow machine does not
 * change the outcome.
 */
#include "platform/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace quillon {
namespace {

using namespace std::chrono_literals;

const ContextKey kUserKey{"user"};
// Has the same text as kUserKey on purpose: keys are told apart by identity, not by name.
const ContextKey kOtherUserKey{"user"};

// A live context has no error and gives false here, so the optional is not dereferenced while
// empty.
bool errIs(const Context& ctx, const Error& want) {
  auto err = ctx.Err();
  return err.has_value() && Is(*err, want);
}

TEST(Context, BackgroundIsNeverDone) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.WaitUntil(Context::Clock::now() + 1ms));
}

TEST(Context, CancelReachesChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context{});
  auto [child, cancel_child] = WithCancel(parent.WithValue(kUserKey, 7));
  // The hour cannot run out during the test, so an error in the grandchild must come from the
  // cancelled child.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(errIs(child, ErrCanceled));
  EXPECT_TRUE(errIs(grandchild, ErrCanceled));

  auto [late, cancel_late] = WithCancel(child);
  EXPECT_TRUE(errIs(late, ErrCanceled)) << "a child of a cancelled scope starts cancelled";

  cancel_parent();
  cancel_parent();  // harmless twice
  EXPECT_TRUE(errIs(parent, ErrCanceled));
}

TEST(Context, CancelWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Context{});
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitUntil(start + 10s));
  // WaitUntil would also return after its 10s limit; finishing within 5s shows that the cancel at
  // about 20ms woke it.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  canceller.join();
}

TEST(Context, DeadlinePassesWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context{}, 20ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitUntil(Context::Clock::now() + 10s));
  EXPECT_TRUE(errIs(ctx, ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  // Once the deadline has passed, a later cancel does not change the reason.
  cancel();
  EXPECT_TRUE(errIs(ctx, ErrDeadlineExceeded));
}

// A child may shorten its parent's deadline but not extend it: asking for near + 1h yields near,
// asking for near - 30s is granted, and a plain WithCancel child inherits near.
TEST(Context, ChildKeepsEarlierDeadline) {
  auto near = Context::Clock::now() + 1min;
  auto [parent, cancel_parent] = WithDeadline(Context{}, near);
  auto [later, cancel_later] = WithDeadline(parent, near + 1h);
  auto [sooner, cancel_sooner] = WithDeadline(parent, near - 30s);
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(later.Deadline(), near);
  EXPECT_EQ(sooner.Deadline(), near - 30s);
  EXPECT_EQ(plain.Deadline(), near);
}

TEST(Context, ExpiredDeadlineReachesChildren) {
  auto [parent, cancel_parent] = WithTimeout(Context{}, 10ms);
  auto [child, cancel_child] = WithCancel(parent);
  // Sleeps past the 10ms deadline without waiting on either context, so Err has to notice the
  // expiry when it is asked.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(errIs(child, ErrDeadlineExceeded));
  cancel_parent();
  EXPECT_TRUE(errIs(child, ErrDeadlineExceeded));
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto [parent, cancel] = WithTimeout(Context{}.WithValue(kUserKey, std::string("u1")), 1h);
  // Detached while the parent is still live, so the checks below show that a later cancel does not
  // reach it either.
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value<std::string>(kUserKey), nullptr);
  EXPECT_EQ(*detached.Value<std::string>(kUserKey), "u1");

  auto [timed, cancel_timed] = WithTimeout(detached, 1h);
  EXPECT_FALSE(timed.Done()) << "a scope below a detached one is live";
}

// Value returns a pointer, null when nothing matches. The type must match exactly: an int stored
// under the key is not found as a long.
TEST(Context, ValuesByKeyIdentityAndType) {
  Context ctx = Context{}.WithValue(kUserKey, 7).WithValue(kUserKey, 8);
  ASSERT_NE(ctx.Value<int>(kUserKey), nullptr);
  EXPECT_EQ(*ctx.Value<int>(kUserKey), 8) << "the nearest value wins";
  EXPECT_EQ(ctx.Value<int>(kOtherUserKey), nullptr) << "same name, other key";
  EXPECT_EQ(ctx.Value<long>(kUserKey), nullptr) << "other type";
}

}  // namespace
}  // namespace quillon
