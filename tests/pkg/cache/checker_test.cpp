#include "pkg/cache/checker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace quillon::cache {
namespace {

TEST(Checker, ACheckAlreadySentDoesNotAnswerALaterCaller) {
  // The database's state: the snapshot text a check sees when it reaches the database.
  std::atomic<int> version{1};
  std::binary_semaphore reached{0}, release{0};
  std::atomic<bool> hold{true};
  Checker checker([&]() -> Result<std::string> {
    const std::string seen = std::to_string(version.load());
    if (hold.exchange(false)) {
      reached.release();
      release.acquire();  // the first check is on its way back while a write commits
    }
    return seen;
  });
  auto first = std::async(std::launch::async, [&] { return checker.Current(); });
  reached.acquire();
  version = 2;  // committed after the first check read the snapshot
  auto second = std::async(std::launch::async, [&] { return checker.Current(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.release();
  EXPECT_EQ(*first.get(), "1");
  EXPECT_EQ(*second.get(), "2");  // it waited for a check of its own
  EXPECT_EQ(checker.Sent(), 2u);
}

TEST(Checker, CallersThatArriveDuringACheckShareTheNextOne) {
  std::atomic<int> running{0}, most{0};
  std::binary_semaphore reached{0}, release{0};
  std::atomic<bool> hold{true};
  Checker checker([&]() -> Result<std::string> {
    const int now = ++running;
    most = std::max(most.load(), now);
    if (hold.exchange(false)) {
      reached.release();
      release.acquire();
    }
    --running;
    return std::string("s");
  });
  auto first = std::async(std::launch::async, [&] { return checker.Current(); });
  reached.acquire();
  std::vector<std::future<Result<std::string>>> waiting;
  for (int i = 0; i < 16; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return checker.Current(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.release();
  EXPECT_TRUE(first.get());
  for (auto& w : waiting) EXPECT_TRUE(w.get());
  EXPECT_EQ(checker.Sent(), 2u);  // the first, then one for all sixteen
  EXPECT_EQ(most.load(), 1);      // never two at once
}

TEST(Checker, AFailureReachesEveryCallerOfThatCheckAndTheNextCheckIsAskedAgain) {
  std::atomic<int> calls{0};
  Checker checker([&]() -> Result<std::string> {
    if (++calls == 1) return std::unexpected(Error("connection refused"));
    return std::string("s");
  });
  auto failed = checker.Current();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "connection refused");
  EXPECT_EQ(*checker.Current(), "s");
}

}  // namespace
}  // namespace quillon::cache
