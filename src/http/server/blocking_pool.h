// The small pool for work that really blocks (a profile's interval, a thread
// dump, a Redis round trip): loops hand it work and get the waiting request's
// handle posted back when the work is done. Each piece of work gets a thread
// of its own, an idle one or a new one; at the thread ceiling
// (thread_budget.h), or when the system refuses a thread, submit() fails and
// the request is answered 503, so blocking work can never take a loop's
// thread. Threads beyond the first few end after a while idle.
//
// Shared state: the queue of work and the idle count, guarded by mutex_;
// every thread is started through threads.h and joined by stop().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http::server {

class BlockingPool {
 public:
  BlockingPool() = default;
  ~BlockingPool() { stop(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs work on a pool thread; false when no thread is free and none can start.
  bool submit(std::function<void()> work);
  // Ends the threads once their current work is done; work not begun is dropped.
  void stop();
  std::size_t threads();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // joined by stop(); ended ones are joined as new ones start
  std::vector<std::thread::id> ended_;
};

}  // namespace http::server
