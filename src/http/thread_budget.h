// The process's thread ceiling and the count under it. Every thread the
// service starts (threads.h) takes room under the ceiling and gives it back
// when it ends; at the ceiling, or when the system refuses a thread, starting
// one fails with an error value. Work that really blocks a worker (a request
// waiting on another's idempotency key, a CPU profile, a trace, a timed
// profile) first takes a BlockingSlot: the room for the worker that the pool
// starts to replace the blocked one, so that blocking work can never take the
// threads that serve everything else. Without a slot such a request is
// answered 503 with Retry-After.
//
// Shared state: one ThreadBudget per process (ThreadBudget::process(), owned
// by this file, created on first use from the process's limits, which do not
// depend on the caller). Its counts are one atomic word changed by
// compare-and-swap; no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

inline constexpr long kUnlimited = -1;

// The limits the ceiling is derived from.
struct ThreadLimits {
  long processes = kUnlimited;  // RLIMIT_NPROC (soft): processes and threads of the user
  long pids = kUnlimited;       // the cgroup's pids.max
  int cpus = 1;                 // CPUs the process may run on
};

// Threads per CPU (blocking work included) and the fixed part on top, and the
// absolute maximum; of a process-count limit a quarter is left to the user's
// other processes and to threads that libraries start, at least 4.
inline constexpr int kThreadsPerCpu = 32;
inline constexpr int kThreadsBase = 256;
inline constexpr int kMaxThreads = 16384;

// min(kThreadsPerCpu * cpus + kThreadsBase, kMaxThreads, each limit less its
// share left to others), and never below 1.
int threadCeiling(const ThreadLimits& limits);

// The limits of this process: getrlimit, the cgroup v2 pids.max of the
// process's cgroup (and its parents), sched_getaffinity.
ThreadLimits readThreadLimits();

// Pure helpers of readThreadLimits, for tests: the cgroup v2 path from the
// text of /proc/self/cgroup (the "0::" line; empty when there is none), and a
// pids.max text ("max" is kUnlimited; kUnlimited also for text that is no number).
std::string cgroupPath(std::string_view procSelfCgroup);
long parsePidsMax(std::string_view text);

class ThreadBudget {
 public:
  // live: threads already running that count (the process's main thread).
  explicit ThreadBudget(int ceiling, int live = 0) : ceiling_(ceiling), counts_(pack(live, 0)) {}
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  // The process's budget: its ceiling from readThreadLimits(), main counted.
  static ThreadBudget& process();

  int ceiling() const { return ceiling_; }
  int live() const { return liveOf(counts_.load()); }
  int blocking() const { return blockingOf(counts_.load()); }

  // Room for one more thread: false at the ceiling. Given back with endThread.
  bool startThread();
  void endThread();
  // Room for one blocking request: live threads and held slots together stay
  // under the ceiling, so a replacement worker for each blocked one fits.
  bool startBlocking();
  // Counts blocking work on a thread that already has its room (the blocking
  // pool's), so blocking() tells how much is at work.
  void holdBlocking();
  void endBlocking();

 private:
  static std::uint64_t pack(int live, int blocking) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(blocking)) << 32 |
           static_cast<std::uint32_t>(live);
  }
  static int liveOf(std::uint64_t c) { return static_cast<int>(c & 0xffffffffu); }
  static int blockingOf(std::uint64_t c) { return static_cast<int>(c >> 32); }

  const int ceiling_;
  std::atomic<std::uint64_t> counts_;  // live threads (low word), held slots (high word)
};

// A held blocking slot, given back when it ends; empty when none was free.
class BlockingSlot {
 public:
  explicit BlockingSlot(ThreadBudget& budget = ThreadBudget::process())
      : budget_(budget.startBlocking() ? &budget : nullptr) {}
  ~BlockingSlot() {
    if (budget_ != nullptr) budget_->endBlocking();
  }
  BlockingSlot(const BlockingSlot&) = delete;
  BlockingSlot& operator=(const BlockingSlot&) = delete;
  explicit operator bool() const { return budget_ != nullptr; }

 private:
  ThreadBudget* budget_;
};

// What a request refused for want of a blocking slot carries: status 503
// "Service Unavailable" and "Retry-After" with this many seconds.
inline constexpr int kBusyStatus = 503;
inline constexpr std::string_view kBusyRetryAfter = "1";

}  // namespace http
