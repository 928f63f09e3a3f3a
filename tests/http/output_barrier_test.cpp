/*
 * Checks that deferred log lines stay back until a flush and then reach their sinks joined, one
 * write per sink. Lines are deferred without the mutex held, while the flush and the emptiness
 * check run under it. The current barrier is a per-thread pointer that the installing thread sets
 * and clears.
 */
#include "http/output_barrier.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Sink final : http::LineSink {
  std::vector<std::string> writes;
  void writeLines(std::string_view lines) override { writes.emplace_back(lines); }
};

TEST(OutputBarrier, KeepsLinesUntilFlushedAndWritesThemOncePerSink) {
  http::Mutex lock;
  http::OutputBarrier barrier(lock);
  Sink a, b;
  barrier.defer(a, "a1\n");
  barrier.defer(b, "b1\n");
  barrier.defer(a, "a2\n");
  EXPECT_TRUE(a.writes.empty());
  EXPECT_TRUE(b.writes.empty());
  {
    std::lock_guard<http::Mutex> hold(lock);
    EXPECT_FALSE(barrier.emptyLocked());
    barrier.flushLocked();
    EXPECT_TRUE(barrier.emptyLocked());
  }
  EXPECT_EQ(a.writes, std::vector<std::string>{"a1\na2\n"});
  EXPECT_EQ(b.writes, std::vector<std::string>{"b1\n"});
  barrier.defer(a, "a3\n");
  std::lock_guard<http::Mutex> hold(lock);
  barrier.flushLocked();
  ASSERT_EQ(a.writes.size(), 2u);
  // The second write holds a3 alone, so the first flush left none of its lines behind.
  EXPECT_EQ(a.writes[1], "a3\n");
}

TEST(OutputBarrier, BelongsToTheThreadThatInstalledIt) {
  http::Mutex lock;
  http::OutputBarrier barrier(lock);
  EXPECT_EQ(http::OutputBarrier::current(), nullptr);
  http::OutputBarrier::setCurrent(&barrier);
  EXPECT_EQ(http::OutputBarrier::current(), &barrier);
  http::OutputBarrier* seen = &barrier;
  std::thread([&] { seen = http::OutputBarrier::current(); }).join();
  EXPECT_EQ(seen, nullptr);
  // Cleared before the local barrier goes out of scope, or the pointer would dangle.
  http::OutputBarrier::setCurrent(nullptr);
}

}  // namespace
