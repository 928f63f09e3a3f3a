// co_await KeyWait(locks, key): takes the key's lock at once when it is free,
// else queues in the locker and parks the request; the lock's hand-over
// resumes it on its own loop. The hand-over may come from another loop's
// thread, before or after the request's frame is suspended. On an event loop
// only (outside one, lock() waits in place).
#pragma once

#include <atomic>
#include <coroutine>
#include <string_view>

#include "http/scheduler.h"
#include "stages/idempotency/key_lock_table.h"

namespace stages {

class KeyWait final : public KeyWaiter {
 public:
  KeyWait(KeyLocker& locks, std::string_view key) : locks_(locks), key_(key) {}
  KeyWait(const KeyWait&) = delete;
  KeyWait& operator=(const KeyWait&) = delete;
  // Only a request destroyed while it waits (the server stopping) is still queued.
  ~KeyWait() {
    if (queued_ && state_.load() != kGranted) locks_.cancel(key_, *this);
  }

  bool await_ready() {
    scheduler_ = http::Scheduler::current();
    if (locks_.lockOrQueue(key_, *this)) return true;
    queued_ = true;
    return false;
  }
  bool await_suspend(std::coroutine_handle<> handle) {
    handle_ = handle;
    int expected = kQueued;
    return state_.compare_exchange_strong(expected, kSuspended);
  }
  void await_resume() const noexcept {}

  void granted() override {
    if (state_.exchange(kGranted) == kSuspended) scheduler_->post(handle_);
  }

 private:
  static constexpr int kQueued = 0, kSuspended = 1, kGranted = 2;
  KeyLocker& locks_;
  std::string_view key_;
  http::Scheduler* scheduler_ = nullptr;
  bool queued_ = false;
  std::coroutine_handle<> handle_;
  std::atomic<int> state_{kQueued};
};

}  // namespace stages
