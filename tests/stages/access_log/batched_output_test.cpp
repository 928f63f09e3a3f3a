// ctest-labels: concurrency
#include "stages/access_log/batched_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A sink that keeps every batch and checks that only one call runs at a time.
struct RecordingSink {
  // Guards the batches only, because all() reads them while other threads are still writing.
  std::mutex m;
  std::vector<std::string> batches;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::chrono::microseconds delay{0};

  void operator()(std::string_view lines) {
    // fetch_add returns the count before this call, so anything but 0 means another call is still
    // running. The flag is never cleared and can be checked at the end.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // The pause lies between the two counter changes and so gives an overlapping call more time to
    // be noticed.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    {
      std::lock_guard lock(m);
      batches.emplace_back(lines);
    }
    inside.fetch_sub(1);
  }
  std::string all() {
    std::lock_guard lock(m);
    std::string out;
    for (const std::string& b : batches) out += b;
    return out;
  }
};

TEST(BatchedOutput, ALoneLineIsWrittenBeforeWriteReturns) {
  RecordingSink sink;
  // The sink is passed through a lambda because its mutex makes it impossible to copy.
  stages::BatchedOutput out([&](std::string_view lines) { sink(lines); });
  out.write("one\n");
  EXPECT_EQ(sink.all(), "one\n");
  out.write("two\n");
  // Two batches show that a line with no company is not held back to wait for the next.
  ASSERT_EQ(sink.batches.size(), 2u);
  EXPECT_EQ(sink.batches[1], "two\n");
}

TEST(BatchedOutput, ConcurrentLinesStayWholeAndEachIsOutWhenItsWriteReturns) {
  RecordingSink sink;
  sink.delay = std::chrono::microseconds(50);  // slow writes: lines pile up and share them
  stages::BatchedOutput out([&](std::string_view lines) { sink(lines); });
  constexpr int kThreads = 8, kLines = 300;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
        out.write(line);
        if (sink.all().find(line) == std::string::npos) ++missing;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0) << "a write returned before its line reached the sink";
  EXPECT_FALSE(sink.overlapped.load());
  // Every line exactly once, whole, and each thread's lines in its own order.
  std::map<int, int> next;
  std::string all = sink.all();
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < all.size();) {
    std::size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(all.c_str() + pos, "thread %d line %d", &t, &i), 2)
        << all.substr(pos, end - pos);
    // A new entry starts at 0, so each thread must show 0, 1, 2 and so on; a lost, doubled or
    // swapped line breaks the count.
    EXPECT_EQ(i, next[t]++);
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
  // Fewer batches than lines means that at least one batch carried several lines.
  EXPECT_LT(sink.batches.size(), lines) << "concurrent lines never shared a write";
}

// What runs after a line: notes whether the line was in the sink by then, and on which thread.
struct NotedAfter final : http::AfterLines {
  RecordingSink* sink = nullptr;
  std::string line;
  std::atomic<int> runs{0};
  std::atomic<bool> lineWasOut{false};
  // Not atomic: it is read by the thread that ran linesWritten, or after that thread has been
  // joined.
  std::thread::id ranOn;
  void linesWritten() override {
    lineWasOut = sink->all().find(line) != std::string::npos;
    ranOn = std::this_thread::get_id();
    runs.fetch_add(1);
  }
};

TEST(BatchedOutput, WhatRunsAfterALineRunsOnceItIsOut) {
  RecordingSink sink;
  stages::BatchedOutput out([&](std::string_view lines) { sink(lines); });
  NotedAfter after;
  after.sink = &sink;
  after.line = "alone\n";
  // With no other writer active, the caller writes the line itself and what follows it has run
  // before the call returns.
  out.writeThen(after.line, after);
  EXPECT_EQ(after.runs.load(), 1);
  EXPECT_TRUE(after.lineWasOut.load());
  EXPECT_EQ(after.ranOn, std::this_thread::get_id()) << "nobody else was writing";
}

TEST(BatchedOutput, AWriterInProgressTakesHandedLinesOnAndRunsWhatFollowsThem) {
  RecordingSink sink;
  std::atomic<bool> inFirstWrite{false};
  std::atomic<bool> releaseFirst{false};
  stages::BatchedOutput out([&](std::string_view lines) {
    // exchange returns the old value, so only the first call waits here; later batches pass
    // straight through.
    if (!inFirstWrite.exchange(true)) {
      while (!releaseFirst.load()) std::this_thread::yield();
    }
    sink(lines);
  });
  std::thread writer([&] { out.write("first\n"); });
  while (!inFirstWrite.load()) std::this_thread::yield();
  NotedAfter after;
  after.sink = &sink;
  after.line = "handed\n";
  // If this call waited for its line, the test would hang, because the first write is released
  // only further down.
  out.writeThen(after.line, after);
  // Returned while the first write is still in the sink: the writer has it.
  EXPECT_EQ(after.runs.load(), 0);
  releaseFirst = true;
  writer.join();
  EXPECT_EQ(after.runs.load(), 1);
  EXPECT_TRUE(after.lineWasOut.load());
  // The thread that was already writing took on the handed line together with what follows it.
  EXPECT_NE(after.ranOn, std::this_thread::get_id());
  EXPECT_EQ(sink.all(), "first\nhanded\n");
}

TEST(BatchedOutput, UnderContentionEveryHandedLineIsOutBeforeWhatFollowsItRuns) {
  RecordingSink sink;
  sink.delay = std::chrono::microseconds(30);
  stages::BatchedOutput out([&](std::string_view lines) { sink(lines); });
  constexpr int kThreads = 6, kLines = 150;
  // Held by pointer because the atomics cannot be moved, which a growing vector would require.
  std::vector<std::unique_ptr<NotedAfter>> afters;
  for (int i = 0; i < kThreads * kLines; ++i) {
    afters.push_back(std::make_unique<NotedAfter>());
    afters.back()->sink = &sink;
    afters.back()->line = "line " + std::to_string(i) + "\n";
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Each thread has a range of its own: thread 2 with i = 5 takes entry 305, so no entry is
        // shared.
        NotedAfter& a = *afters[static_cast<std::size_t>(t * kLines + i)];
        // Half plain writes, half handed: both kinds share writes.
        if (i % 2 == 0) {
          out.writeThen(a.line, a);
        } else {
          out.write(a.line);
          // After a plain write the test makes this call itself, so the checks below cover both
          // kinds; here it notes whether the line was out when write returned.
          a.linesWritten();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(sink.overlapped.load());
  for (const auto& a : afters) {
    EXPECT_EQ(a->runs.load(), 1) << a->line;
    EXPECT_TRUE(a->lineWasOut.load()) << a->line;
  }
}

}  // namespace
