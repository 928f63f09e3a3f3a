#include "http/threads.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace http {
namespace {

std::atomic<ThreadCreateHook> gHook{nullptr};

std::function<void()> named(std::string name, std::function<void()> fn) {
  if (ThreadCreateHook hook = gHook.load()) hook();
  return [name = std::move(name), fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
  };
}

}  // namespace

void setThreadCreateHook(ThreadCreateHook hook) { gHook.store(hook); }

void spawnDetached(std::string name, std::function<void()> fn) {
  std::thread(named(std::move(name), std::move(fn))).detach();
}

std::thread spawnJoinable(std::string name, std::function<void()> fn) {
  return std::thread(named(std::move(name), std::move(fn)));
}

void sleepFor(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return;
  timespec req{static_cast<std::time_t>(duration.count() / 1000000000),
               static_cast<long>(duration.count() % 1000000000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace http
