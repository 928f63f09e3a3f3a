/*
 * Couples threads that free large buffers to a rate-limited hook through one flag: they raise it,
 * and a periodic caller lowers it and runs the hook.
 */
#include "http/memory_release.h"

#include <atomic>
#include <chrono>

namespace http {
namespace {

std::atomic<MemoryReleaseHook> gHook{nullptr};
std::atomic<bool> gFreed{false};
std::atomic<std::int64_t> gLastRun{0};  // steady ms of the last run; touched by the supervisor only

constexpr std::int64_t kMinIntervalMs = 1000;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void setMemoryReleaseHook(MemoryReleaseHook hook) { gHook.store(hook); }

void noteLargeRelease() {
  if (!gFreed.load(std::memory_order_relaxed)) gFreed.store(true, std::memory_order_relaxed);
}

void releaseFreedMemoryIfDue() {
  if (!gFreed.load(std::memory_order_relaxed)) return;
  std::int64_t now = nowMs();
  // Returning here leaves the flag set, so the release is postponed, not lost.
  if (now - gLastRun.load(std::memory_order_relaxed) < kMinIntervalMs) return;
  gLastRun.store(now, std::memory_order_relaxed);
  // Cleared before the hook runs, so that a buffer freed meanwhile raises it again and earns
  // another run.
  gFreed.store(false, std::memory_order_relaxed);
  if (MemoryReleaseHook hook = gHook.load()) hook();
}

bool freedMemoryPending() { return gFreed.load(std::memory_order_relaxed); }

}  // namespace http
