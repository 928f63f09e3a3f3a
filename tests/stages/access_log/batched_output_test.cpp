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
  std::mutex m;
  std::vector<std::string> batches;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::chrono::microseconds delay{0};

  void operator()(std::string_view lines) {
    // fetch_add returns the count before this call, so anything but 0 means another call is still
    // inside. The check comes before the lock, which would otherwise line the calls up and hide an
    // overlap.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Slept without holding the mutex, so all() can be called while a write is slow.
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
  // Wrapped in a lambda because the sink holds a mutex and atomics and cannot be copied.
  stages::BatchedOutput out([&](std::string_view lines) { sink(lines); });
  out.write("one\n");
  EXPECT_EQ(sink.all(), "one\n");
  out.write("two\n");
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
        // Checked right after write returns, while other threads go on: a line still waiting in a
        // batch counts as missing.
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
    // The counter starts at 0 for each thread, so a lost, repeated or reordered line breaks the
    // sequence.
    EXPECT_EQ(i, next[t]++);
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
  // With 2400 lines, even one batch of two lines makes the number of batches smaller.
  EXPECT_LT(sink.batches.size(), lines) << "concurrent lines never shared a write";
}

}  // namespace
