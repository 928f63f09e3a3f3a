// Locks for the service's shared state. They behave as std::mutex and
// std::shared_mutex; on contention they report the wait to an optional
// observer (the profiling stage records blocking and lock-contention profiles
// through it). Use these, not the std types, for every lock that requests share.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace http {

// Called after a contended acquisition with how long the caller waited.
using ContentionHook = void (*)(std::chrono::nanoseconds waited);
void setContentionHook(ContentionHook hook);
ContentionHook contentionHook();

class Mutex {
 public:
  void lock() {
    if (mutex_.try_lock()) return;
    auto start = std::chrono::steady_clock::now();
    mutex_.lock();
    if (ContentionHook hook = contentionHook()) hook(std::chrono::steady_clock::now() - start);
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class SharedMutex {
 public:
  void lock() {
    if (mutex_.try_lock()) return;
    auto start = std::chrono::steady_clock::now();
    mutex_.lock();
    if (ContentionHook hook = contentionHook()) hook(std::chrono::steady_clock::now() - start);
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  void lock_shared() {
    if (mutex_.try_lock_shared()) return;
    auto start = std::chrono::steady_clock::now();
    mutex_.lock_shared();
    if (ContentionHook hook = contentionHook()) hook(std::chrono::steady_clock::now() - start);
  }
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

}  // namespace http
