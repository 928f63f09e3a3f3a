// ctest-labels: concurrency
#include "http/followers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using http::Followers;
using namespace std::chrono_literals;

// Long enough that a wait that ends by its time-out fails the test clearly.
constexpr auto kLong = std::chrono::milliseconds(20000);

void waitUntilWaiting(const Followers& f, int n) {
  while (f.waiting() < n) std::this_thread::yield();
}

TEST(Followers, WaitEndsByTimeOutWakeUpOrNotBeingNeeded) {
  Followers f;
  EXPECT_FALSE(f.wakeOne());
  EXPECT_EQ(f.wait(10ms, [] { return true; }), Followers::Woken::kTimedOut);
  EXPECT_EQ(f.wait(kLong, [] { return false; }), Followers::Woken::kNotNeeded);

  Followers::Woken woken{};
  std::thread waiter([&] { woken = f.wait(kLong, [] { return true; }); });
  waitUntilWaiting(f, 1);
  EXPECT_TRUE(f.wakeOne());
  waiter.join();
  EXPECT_EQ(woken, Followers::Woken::kAsked);
  // The wake-up was taken: the next wait waits.
  EXPECT_EQ(f.wait(10ms, [] { return true; }), Followers::Woken::kTimedOut);
}

TEST(Followers, AWakeUpForSomeWakesThatManyOfThoseWaiting) {
  for (auto [count, expected] : {std::pair{1, 1}, {2, 2}, {5, 3}}) {
    Followers f;
    std::atomic<int> asked{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (f.wait(300ms, [] { return true; }) == Followers::Woken::kAsked) ++asked;
      });
    }
    waitUntilWaiting(f, 3);
    EXPECT_TRUE(f.wake(count));
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(asked.load(), expected) << "asked for " << count;
  }
}

TEST(Followers, WakeAllEndsEveryWaitNowAndLater) {
  Followers f;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { f.wait(kLong, [] { return true; }); });
  waitUntilWaiting(f, 3);
  auto before = std::chrono::steady_clock::now();
  f.wakeAll();
  for (std::thread& t : waiters) t.join();
  EXPECT_NE(f.wait(kLong, [] { return true; }), Followers::Woken::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kLong / 2);
}

// The waker changes what the waiter's question reads and then wakes: in
// every interleaving the waiter either sees the change and does not wait, or
// is woken. A lost wake-up would show as a wait that runs into its time-out.
TEST(Followers, AChangeMadeBeforeTheWakeUpIsNeverMissed) {
  for (int round = 0; round < 2000; ++round) {
    Followers f;
    std::atomic<bool> needed{false};
    Followers::Woken woken{};
    std::thread waiter([&] { woken = f.wait(kLong, [&] { return !needed.load(); }); });
    needed.store(true);
    f.wakeOne();
    waiter.join();
    ASSERT_NE(woken, Followers::Woken::kTimedOut) << "round " << round;
  }
}

}  // namespace
