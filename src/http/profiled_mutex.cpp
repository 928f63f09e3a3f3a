#include "http/profiled_mutex.h"

namespace http {
namespace {

// Set once by the profiling stage at start-up; read on every contended path.
std::atomic<ContentionHook> gContentionHook{nullptr};

std::int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Keeps the hook call from being a tail call, so that the hook always finds
// this file's frame between itself and the lock's caller.
inline void keepFrame() {
  __asm__ __volatile__("" ::: "memory");
}

}  // namespace

void setContentionHook(ContentionHook hook) {
  gContentionHook.store(hook);
}
ContentionHook contentionHook() {
  return gContentionHook.load(std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point ContentionTracker::beginWait() {
  auto start = std::chrono::steady_clock::now();
  waiters_.fetch_add(1);
  std::int64_t none = 0;
  waitingSince_.compare_exchange_strong(none, steadyNanos(start));
  return start;
}

void ContentionTracker::endWait(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  // Whoever still waits now waits for this thread.
  if (waiters_.fetch_sub(1) > 1) waitingSince_.store(steadyNanos(now));
  if (ContentionHook hook = contentionHook()) hook(Contention::kBlocked, now - start);
  keepFrame();
}

std::int64_t ContentionTracker::takeDelay() {
  std::int64_t since = waitingSince_.exchange(0);
  int waiters = waiters_.load();
  if (since == 0 || waiters <= 0) return 0;
  std::int64_t delay = steadyNanos(std::chrono::steady_clock::now()) - since;
  return delay > 0 ? delay * waiters : 0;
}

void ContentionTracker::reportDelay(std::int64_t nanos) {
  if (nanos <= 0) return;
  if (ContentionHook hook = contentionHook())
    hook(Contention::kDelayed, std::chrono::nanoseconds(nanos));
  keepFrame();
}

}  // namespace http
