/*
 * Keeps one formatted date per thread and rebuilds it only when the second has changed. The first
 * httpDate() call starts a detached thread that stores the clock in gSecond about once a second;
 * calls read that atomic, or the clock itself if the thread could not be started.
 */
#include "http/date_cache.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "http/threads.h"

namespace http {
namespace {

std::atomic<std::time_t> gSecond{0};
// Set once, when the refresher could not start: every caller reads the clock itself.
std::atomic<bool> gUnrefreshed{false};

void startRefresher() {
  // Stored before the thread starts, so the first caller does not format second 0.
  gSecond.store(std::time(nullptr));
  Error failed = spawnDetached("date-refresher", [] {
    for (;;) {
      sleepFor(std::chrono::milliseconds(1000));
      gSecond.store(std::time(nullptr), std::memory_order_relaxed);
    }
  });
  if (failed) gUnrefreshed.store(true);
}

}  // namespace

void formatHttpDate(std::time_t t, char* out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The text takes 29 characters, and out gets no terminating zero.
  for (int i = 0; i < 29; ++i) out[i] = buf[i];
}

std::string_view httpDate() {
  static std::once_flag once;
  std::call_once(once, startRefresher);
  // -1 differs from the current second, so a new thread formats on its first call.
  thread_local std::time_t formatted = -1;
  thread_local char text[29];
  std::time_t now = gUnrefreshed.load(std::memory_order_relaxed) ? std::time(nullptr)
                                                                  : gSecond.load(std::memory_order_relaxed);
  if (now != formatted) {
    formatHttpDate(now, text);
    formatted = now;
  }
  return {text, 29};
}

}  // namespace http
