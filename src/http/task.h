// What a handler returns: an Error now, or a chain that waits and gives its
// Error later. A handler that finishes at once returns its Error (which
// converts); a handler that may wait is a coroutine returning Task, and
// co_awaits what it waits for (another Task, a delay, an offload).
//
// Coroutines start at once and run until they finish or first wait, so a
// chain in which nothing waits runs straight through on the caller's stack, as
// plain calls would. A task that waits is resumed by the event loop that owns
// its request (see scheduler.h); when it finishes it resumes whoever awaits it,
// or calls the completion its driver set (onDone).
//
// A panic (an exception) inside a coroutine is kept and thrown again where the
// task is awaited, so it travels up the chain as it would through plain calls.
//
// Frames come from a small per-thread cache: a request's chain costs no call
// to the general allocator once the cache is warm.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <utility>

#include "http/errors.h"

namespace http {

class Task;

namespace detail {

void* allocateFrame(std::size_t size);
void freeFrame(void* frame, std::size_t size) noexcept;

struct TaskPromise {
  Error result;
  std::exception_ptr panic;
  std::coroutine_handle<> continuation;  // the awaiting coroutine, once it waits
  void (*done)(void*) = nullptr;         // the driver's completion, for the outermost task
  void* doneArg = nullptr;

  struct Final {
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<TaskPromise> h) const noexcept {
      TaskPromise& p = h.promise();
      if (p.continuation) return p.continuation;
      // The completion may destroy the frame: nothing touches it afterwards.
      if (p.done != nullptr) p.done(p.doneArg);
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  Task get_return_object() noexcept;
  std::suspend_never initial_suspend() const noexcept { return {}; }
  Final final_suspend() const noexcept { return {}; }
  void return_value(Error e) noexcept { result = std::move(e); }
  void unhandled_exception() noexcept { panic = std::current_exception(); }

  static void* operator new(std::size_t size) { return allocateFrame(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { freeFrame(frame, size); }
};

}  // namespace detail

class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise;

  Task() = default;
  // A result that is there at once.
  Task(Error result) : result_(std::move(result)) {}  // NOLINT: implicit on purpose
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})), result_(std::move(other.result_)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
      result_ = std::move(other.result_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  // True once the result is there.
  bool ready() const noexcept { return !handle_ || handle_.done(); }
  // The result of a ready task; a kept panic is thrown again.
  Error take() {
    if (handle_) {
      promise_type& p = handle_.promise();
      std::exception_ptr panic = std::exchange(p.panic, nullptr);
      result_ = std::move(p.result);
      reset();
      if (panic) std::rethrow_exception(panic);
    }
    return std::move(result_);
  }
  // For the driver of a task that is not ready: done(arg) runs on the thread
  // that finishes it, as the last thing the task does.
  void onDone(void (*done)(void*), void* arg) noexcept {
    handle_.promise().done = done;
    handle_.promise().doneArg = arg;
  }

  // Awaiting a task: no suspension when it is ready.
  bool await_ready() const noexcept { return ready(); }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept { handle_.promise().continuation = awaiting; }
  Error await_resume() { return take(); }

 private:
  friend struct detail::TaskPromise;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  void reset() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  std::coroutine_handle<promise_type> handle_;
  Error result_;
};

inline Task detail::TaskPromise::get_return_object() noexcept {
  return Task(std::coroutine_handle<TaskPromise>::from_promise(*this));
}

}  // namespace http
