// Locks for the service's shared state. They behave as std::mutex and
// std::shared_mutex; on contention they report to an optional observer (the
// profiling stage), which records (for short events, samples) the stack of the
// thread it is called on:
//  - kBlocked: called on the waiter after a contended acquisition, with how
//    long it waited;
//  - kDelayed: called on the holder right after it released a lock that others
//    were waiting for, with the delay it caused (waiters times the time since
//    the first of them began to wait, or since the previous release).
// The uncontended paths cost one try-lock and one relaxed load. Use these, not
// the std types, for every lock that requests share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace http {

enum class Contention { kBlocked, kDelayed };

using ContentionHook = void (*)(Contention kind, std::chrono::nanoseconds duration);
void setContentionHook(ContentionHook hook);
ContentionHook contentionHook();

// Waiter bookkeeping shared by both lock types.
class ContentionTracker {
 public:
  std::chrono::steady_clock::time_point beginWait();
  void endWait(std::chrono::steady_clock::time_point start);
  bool contended() const { return waiters_.load(std::memory_order_relaxed) > 0; }
  // On the holder, before releasing: the delay its hold caused so far.
  std::int64_t takeDelay();
  static void reportDelay(std::int64_t nanos);

  // Takes a lock: tryLock first (the uncontended path), else lock, counted as a wait.
  template <class TryLock, class Lock>
  void acquire(TryLock tryLock, Lock lock) {
    if (tryLock()) return;
    auto start = beginWait();
    lock();
    endWait(start);
  }
  // Releases a lock through unlock and reports the delay its hold caused to waiters.
  template <class Unlock>
  void release(Unlock unlock) {
    std::int64_t delay = contended() ? takeDelay() : 0;
    unlock();
    if (delay > 0) reportDelay(delay);
  }

 private:
  std::atomic<int> waiters_{0};
  std::atomic<std::int64_t> waitingSince_{0};  // steady-clock ns; 0: nobody waits
};

// The exclusive side, the same for both lock types.
template <class Native>
class TrackedMutex {
 public:
  void lock() {
    tracker_.acquire([this] { return mutex_.try_lock(); }, [this] { mutex_.lock(); });
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() {
    tracker_.release([this] { mutex_.unlock(); });
  }
  Native& native() { return mutex_; }

 protected:
  Native mutex_;
  ContentionTracker tracker_;
};

class Mutex : public TrackedMutex<std::mutex> {};

class SharedMutex : public TrackedMutex<std::shared_mutex> {
 public:
  void lock_shared() {
    tracker_.acquire([this] { return mutex_.try_lock_shared(); }, [this] { mutex_.lock_shared(); });
  }
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  void unlock_shared() {
    tracker_.release([this] { mutex_.unlock_shared(); });
  }
};

}  // namespace http
