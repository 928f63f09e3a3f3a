// Idle workers that wait beside the epoll set instead of in it. Every worker
// in epoll_wait is a candidate for the kernel's next wake-up, so with more
// waiters than open connections not held by a worker, the event of the next
// request wakes a sleeping worker on a cold CPU while the worker that just
// answered is on its way back. The surplus waits here until someone asks for
// a poller: a worker that left epoll_wait with other connections maybe ready,
// the acceptor, the supervisor, or a worker about to wait on a remote service.
//
// Shared state: the count of waiting workers (read without the lock by those
// who would wake one) and the wake-ups not yet taken, under the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace http {

class Followers {
 public:
  enum class Woken { kAsked, kTimedOut, kNotNeeded };

  // Waits at most timeout for a wake-up. still() is asked once the caller is
  // counted, so that a waker that changed what it reads either sees the count
  // or is seen by it; when it says false the caller goes back at once.
  Woken wait(std::chrono::milliseconds timeout, const std::function<bool()>& still);
  // Wakes up to count waiting workers; false when none waits.
  bool wake(int count);
  bool wakeOne() { return wake(1); }
  // Wakes every waiting worker, now and for good (the server stops).
  void wakeAll();
  int waiting() const { return waiting_.load(); }

  // How many more pollers the connections outside a turn could use, one each.
  // inTurn counts turns, each holding at least one connection, so this counts
  // parked connections high and errs towards more pollers.
  static int shortfall(int pollers, int connections, int inTurn) { return connections - inTurn - pollers; }

 private:
  std::atomic<int> waiting_{0};
  std::mutex lock_;  // guards asked_ and stopped_
  std::condition_variable cv_;
  int asked_ = 0;  // wake-ups given and not yet taken; never more than waiting_
  bool stopped_ = false;
};

}  // namespace http
