// ctest-labels: concurrency
// Threads started through the budget give their room back when they end.
#include "http/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "http/thread_budget.h"

namespace {

TEST(Threads, AThreadCountsWhileItRunsAndGivesItsRoomBack) {
  // A ceiling of 2 with one thread counted leaves room for exactly one more.
  http::ThreadBudget budget(2, 1);
  std::atomic<bool> release{false};
  std::thread t;
  ASSERT_FALSE(http::spawnJoinable("counted", [&release] {
    while (!release.load()) http::sleepFor(std::chrono::milliseconds(1));
  }, t, budget));
  EXPECT_EQ(budget.live(), 2);
  EXPECT_TRUE(http::spawnDetached("refused", [] {}, budget));
  release.store(true);
  t.join();
  EXPECT_EQ(budget.live(), 1);
  std::atomic<bool> ran{false};
  ASSERT_FALSE(http::spawnDetached("detached", [&ran] { ran.store(true); }, budget));
  // A detached thread cannot be joined, so the test polls for up to 5000 rounds. The thread uses
  // ran and budget by reference, and its room comes back only after its function has run.
  for (int i = 0; i < 5000 && budget.live() != 1; ++i) http::sleepFor(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(budget.live(), 1);
}

}  // namespace
