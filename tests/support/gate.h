// A gate that handlers wait at until the test opens it; counts who waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace testing_support {

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void wait() {
    std::unique_lock lock(m);
    ++waiting;
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

}  // namespace testing_support
