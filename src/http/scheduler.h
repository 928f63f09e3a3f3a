// What a waiting request waits on, and who resumes it. The server's event
// loops implement Scheduler; the framework and the stages only see this
// interface, so they never include the server.
//
// A request runs on the loop that owns its connection. The loop installs
// itself as the thread's current scheduler while it runs; a stage that waits
// co_awaits one of the awaitables below, and the same loop resumes it. Outside
// a loop (in-process tests, tools) there is no scheduler and each awaitable
// waits in place instead, so the same chain also runs as plain calls.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/errors.h"

namespace http {

// A timer entry of a loop: linked into the loop's timer wheel while armed.
struct TimerNode {
  TimerNode* prev = nullptr;
  TimerNode* next = nullptr;
  std::int64_t due = 0;  // steady ns
  std::uint32_t slot = 0;
  bool armed = false;
  // What the loop does when the time comes; the node is unlinked before.
  void (*fire)(TimerNode&) = nullptr;
};

// A descriptor a loop watches for its owner (a client of another service that
// the loop's requests await): level-triggered, for what it wants now. ready
// runs on the loop's thread, in the events phase, with what the descriptor is.
struct FdWatch {
  static constexpr std::uint32_t kReadable = 1, kWritable = 2, kHangUp = 4;
  int fd = -1;
  bool wantRead = false;
  bool wantWrite = false;
  void (*ready)(FdWatch&, std::uint32_t what) = nullptr;
  // The loop's: what epoll holds for it, and whether it does.
  std::uint32_t registered = 0;
  bool watched = false;
};

class Scheduler {
 public:
  // The loop running on this thread, or nullptr.
  static Scheduler* current();
  static void setCurrent(Scheduler* scheduler);

  // Any thread: resumes handle on this loop's thread, in its next round.
  virtual void post(std::coroutine_handle<> handle) = 0;
  // This loop's thread: arms node for its due time (steady ns); re-arming moves it.
  virtual void arm(TimerNode& node) = 0;
  virtual void disarm(TimerNode& node) = 0;
  // This loop's thread: runs work on the blocking pool, then posts handle
  // back here. False when the pool has no room: nothing runs.
  virtual bool offload(std::function<void()> work, std::coroutine_handle<> handle) = 0;
  // This loop's thread: watches w.fd for w.wantRead / w.wantWrite, or updates
  // a watch to what w wants now (a syscall only when that changed).
  virtual Error watch(FdWatch& w) = 0;
  // This loop's thread: ends the watch, before the descriptor is closed; no
  // later event of the current round reaches w, so w may go at once.
  virtual void unwatch(FdWatch& w) = 0;
  // This loop's thread: keeps object until the loop ends, after its requests'
  // frames are gone; for what serves this loop alone (its own clients).
  virtual void keep(std::shared_ptr<void> object) = 0;

 protected:
  ~Scheduler() = default;
};

// The steady clock in ns, the clock of every time-out.
inline std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// co_await delay(d): resumes after d (at once for d <= 0).
class [[nodiscard]] Delay {
 public:
  explicit Delay(std::chrono::nanoseconds d) : duration_(d) {}
  Delay(const Delay&) = delete;
  Delay& operator=(const Delay&) = delete;
  ~Delay();

  bool await_ready();
  void await_suspend(std::coroutine_handle<> handle);
  void await_resume() const noexcept {}

 private:
  struct Node : TimerNode {
    std::coroutine_handle<> handle;
  };
  std::chrono::nanoseconds duration_;
  Scheduler* scheduler_ = nullptr;
  Node node_;
};
inline Delay delay(std::chrono::nanoseconds d) { return Delay(d); }

// co_await offload(work): runs work() on the blocking pool and resumes on the
// request's loop; true once it ran, false when the pool had no room (the
// request is then answered 503). Outside a loop work runs in place.
// work is named by the caller and outlives the wait; it is taken by
// reference on purpose, as GCC 12 may destroy a temporary of a co_await
// expression twice.
class [[nodiscard]] Offload {
 public:
  template <class Work>
  explicit Offload(Work& work) : work_(&work), run_([](void* w) { (*static_cast<Work*>(w))(); }) {}
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;

  bool await_ready();
  bool await_suspend(std::coroutine_handle<> handle);
  bool await_resume() const noexcept { return ran_; }

 private:
  void* work_;
  void (*run_)(void*);
  Scheduler* scheduler_ = nullptr;
  bool ran_ = false;
};
template <class Work>
Offload offload(Work& work) {
  return Offload(work);
}

}  // namespace http
