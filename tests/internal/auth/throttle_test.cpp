#include "internal/auth/throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quillon::auth {
namespace {

using std::chrono::seconds;

constexpr auto kWindow = std::chrono::minutes(15);
const ThrottleClock::time_point t0 = ThrottleClock::time_point{} + std::chrono::hours(1);

TEST(FailureCounter, RefusesPastTheLimitUntilTheWindowEnds) {
  FailureCounter c(3, kWindow, 100);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.Take("ann", t0 + seconds(i * 60))) << i;
  auto refused = c.Take("ann", t0 + seconds(300));
  ASSERT_FALSE(refused);
  // The window opened with the first failure, and a refusal does not stretch it.
  EXPECT_EQ(refused.error(), kWindow - seconds(300));
  EXPECT_FALSE(c.Take("ann", t0 + kWindow - seconds(1)));
  EXPECT_TRUE(c.Take("bob", t0 + seconds(300)));  // other keys are counted apart

  // A new window opens at the next attempt after the end, with a full allowance.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.Take("ann", t0 + kWindow + seconds(i))) << i;
  EXPECT_FALSE(c.Take("ann", t0 + kWindow + seconds(5)));
}

TEST(FailureCounter, RefundAndClearGiveAttemptsBack) {
  FailureCounter c(2, kWindow, 100);
  ASSERT_TRUE(c.Take("ann", t0));
  ASSERT_TRUE(c.Take("ann", t0));
  c.Refund("ann");
  EXPECT_TRUE(c.Take("ann", t0));
  EXPECT_FALSE(c.Take("ann", t0));
  c.Clear("ann");
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_TRUE(c.Take("ann", t0));
  c.Refund("ann");
  EXPECT_EQ(c.Size(), 0u);  // a key back at no attempts holds no memory
  c.Refund("never-seen");
  EXPECT_EQ(c.Size(), 0u);
}

TEST(FailureCounter, HoldsAtMostMaxKeysForgettingTheOldestWindow) {
  FailureCounter c(1, kWindow, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Take("k" + std::to_string(i), t0 + seconds(i)));
  ASSERT_TRUE(c.Take("k3", t0 + seconds(3)));
  EXPECT_EQ(c.Size(), 3u);
  EXPECT_TRUE(c.Take("k0", t0 + seconds(4)));   // forgotten, so admitted again
  EXPECT_FALSE(c.Take("k3", t0 + seconds(5)));  // the newer ones are kept
  EXPECT_EQ(c.Size(), 3u);
}

TEST(FailureCounter, EndedWindowsAreDropped) {
  FailureCounter c(1, kWindow, 100);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.Take("k" + std::to_string(i), t0));
  ASSERT_TRUE(c.Take("late", t0 + kWindow));
  EXPECT_EQ(c.Size(), 1u);
}

TEST(FailureCounter, KeysOfAnyLengthAreTheirOwn) {
  FailureCounter c(1, kWindow, 100);
  const std::string long_a(100'000, 'a');
  ASSERT_TRUE(c.Take(long_a, t0));
  EXPECT_FALSE(c.Take(long_a, t0));
  EXPECT_TRUE(c.Take(long_a + "b", t0));
  EXPECT_TRUE(c.Take(std::string("a\0b", 3), t0));
  EXPECT_TRUE(c.Take(std::string("a\0c", 3), t0));
}

TEST(FailureCounter, ZeroLimitAdmitsEverything) {
  FailureCounter c(0, kWindow, 100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.Take("ann", t0));
  EXPECT_EQ(c.Size(), 0u);
}

class LoginThrottleTest : public ::testing::Test {
 protected:
  static config::AuthConfig limits() {
    config::AuthConfig conf;
    conf.LoginFailuresPerEmail = 2;
    conf.LoginFailuresPerClient = 3;
    conf.LoginFailureWindow = kWindow;
    return conf;
  }
  LoginThrottle throttle_{limits()};
};

TEST_F(LoginThrottleTest, AttemptsCountUntilTheirOutcomeIsKnown) {
  // Two attempts still being checked hold the address's whole allowance: a parallel burst of
  // guesses cannot all pass before the first is counted.
  auto a = throttle_.Admit("ann", "192.0.2.1", t0);
  auto b = throttle_.Admit("ann", "192.0.2.1", t0);
  ASSERT_TRUE(a && b);
  auto c = throttle_.Admit("ann", "192.0.2.1", t0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), kWindow);
  b->Succeeded();
  // An attempt that ends without an outcome (a fault, a database error) is taken back.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle_.Admit("ann", "192.0.2.1", t0)) << i;
}

TEST_F(LoginThrottleTest, SuccessForgetsTheAddressButNotTheClient) {
  for (int i = 0; i < 2; ++i) {
    auto guess = throttle_.Admit("ann", "192.0.2.1", t0);
    ASSERT_TRUE(guess);
    guess->Failed();
  }
  ASSERT_FALSE(throttle_.Admit("ann", "192.0.2.1", t0));
  // From elsewhere the address is refused too; the refusal spends nothing of that client's.
  ASSERT_FALSE(throttle_.Admit("ann", "198.51.100.7", t0));
  auto own = throttle_.Admit("mallory", "192.0.2.1", t0 + seconds(1));
  ASSERT_TRUE(own);
  own->Succeeded();
  auto third = throttle_.Admit("bob", "192.0.2.1", t0 + seconds(2));
  ASSERT_TRUE(third);
  third->Failed();
  auto refused = throttle_.Admit("carol", "192.0.2.1", t0 + seconds(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kWindow - seconds(2));
  for (int i = 0; i < 3; ++i) {
    auto other = throttle_.Admit("c" + std::to_string(i), "198.51.100.7", t0);
    ASSERT_TRUE(other) << i;
    other->Failed();
  }
}

TEST_F(LoginThrottleTest, WaitIsRoundedUpToWholeSeconds) {
  for (int i = 0; i < 2; ++i) throttle_.Admit("ann", "192.0.2.1", t0)->Failed();
  auto refused = throttle_.Admit("ann", "192.0.2.1", t0 + kWindow - std::chrono::milliseconds(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), seconds(1));
}

}  // namespace
}  // namespace quillon::auth
