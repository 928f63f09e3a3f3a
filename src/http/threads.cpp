#include "http/threads.h"

#include <execinfo.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>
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
  // Frame 0 is this function, frame 1 named(): start at the spawn function.
  std::vector<void*> stack(frames + (depth > 2 ? 2 : depth), frames + depth);
  std::lock_guard lock(gStacksMutex);
  gStacks.push_back(std::move(stack));
}

[[gnu::noinline]] std::function<void()> named(std::string name, std::function<void()> fn) {
  recordCreation();
  if (ThreadCreateHook hook = gHook.load()) hook();
  return [name = std::move(name), fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
  };
}

}  // namespace

void setThreadCreateHook(ThreadCreateHook hook) {
  gHook.store(hook);
}

void spawnDetached(std::string name, std::function<void()> fn) {
  std::thread(named(std::move(name), std::move(fn))).detach();
}

std::thread spawnJoinable(std::string name, std::function<void()> fn) {
  return std::thread(named(std::move(name), std::move(fn)));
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
