#include "http/threads.h"

#include <execinfo.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <mutex>

namespace http {
namespace {

std::atomic<ThreadCreateHook> gHook{nullptr};

// The creation record: appended by every spawn, read by the profiler. Owner:
// this file; guarded by gStacksMutex (a plain mutex: it is the profiler's own
// bookkeeping, not contended request state).
std::mutex gStacksMutex;
std::vector<std::vector<void*>> gStacks;

constexpr int kMaxFrames = 64;

[[gnu::noinline]] void recordCreation() {
  void* frames[kMaxFrames];
  int depth = backtrace(frames, kMaxFrames);
  // Frame 0 is this function, frame 1 start(): start at the spawn function.
  std::vector<void*> stack(frames + (depth > 2 ? 2 : depth), frames + depth);
  std::lock_guard lock(gStacksMutex);
  gStacks.push_back(std::move(stack));
}

// Gives the thread's room back however the thread's function ends.
struct Counted {
  explicit Counted(ThreadBudget& b) : budget(b) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { budget.endThread(); }
  ThreadBudget& budget;
};

std::function<void()> named(std::string name, std::function<void()> fn, ThreadBudget& budget) {
  return [name = std::move(name), fn = std::move(fn), &budget] {
    Counted counted(budget);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
  };
}

// The one place where the standard library's exception for a thread that
// cannot start becomes an error value.
[[gnu::noinline]] Error start(std::string name, std::function<void()> fn, ThreadBudget& budget,
                              std::thread& out) {
  if (!budget.startThread()) {
    return makeError("cannot start thread " + name + ": the thread ceiling of " +
                     std::to_string(budget.ceiling()) + " is reached");
  }
  std::string label = name;
  try {
    out = std::thread(named(std::move(name), std::move(fn), budget));
  } catch (const std::system_error& e) {
    budget.endThread();
    return makeError("cannot start thread " + label + ": " + std::strerror(e.code().value()));
  }
  recordCreation();
  if (ThreadCreateHook hook = gHook.load()) hook();
  return {};
}

}  // namespace

void setThreadCreateHook(ThreadCreateHook hook) {
  gHook.store(hook);
}

Error spawnDetached(std::string name, std::function<void()> fn, ThreadBudget& budget) {
  std::thread thread;
  if (Error e = start(std::move(name), std::move(fn), budget, thread)) return e;
  thread.detach();
  return {};
}

Error spawnJoinable(std::string name, std::function<void()> fn, std::thread& out, ThreadBudget& budget) {
  return start(std::move(name), std::move(fn), budget, out);
}

std::vector<std::vector<void*>> threadCreateStacks() {
  std::lock_guard lock(gStacksMutex);
  return gStacks;
}

std::size_t threadCreateCount() {
  std::lock_guard lock(gStacksMutex);
  return gStacks.size();
}

void sleepFor(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return;
  timespec req{static_cast<std::time_t>(duration.count() / 1000000000),
               static_cast<long>(duration.count() % 1000000000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace http
