// /block and /mutex: what the service's profiled locks report on contention
// (http/profiled_mutex.h): the waiter's stack and wait (block) and the
// holder's stack and the delay it caused (mutex), summed per stack; short
// events are sampled (contention.h).
#include "stages/pprof/contention.h"

#include <cmath>
#include <map>
#include <mutex>

#include "http/profiled_mutex.h"
#include "stages/pprof/named.h"
#include "stages/pprof/never_destroyed.h"
#include "stages/pprof/profiles.h"
#include "stages/pprof/stack.h"

namespace stages::pprof {
namespace {

struct Totals {
  double count = 0;  // sampled events stand for fractions of events
  std::int64_t nanos = 0;
};

// One table per kind. Owner: this file; each guarded by its own plain mutex
// (a profiled one would report into itself).
struct ContentionTable {
  std::mutex mutex;
  std::map<std::vector<std::uintptr_t>, Totals> entries;
};

ContentionTable& table(http::Contention kind) {
  static NeverDestroyed<ContentionTable> blocked;
  static NeverDestroyed<ContentionTable> delayed;
  return kind == http::Contention::kBlocked ? blocked.get() : delayed.get();
}

thread_local bool tlRecording = false;

// Per thread, so that drawing takes no lock; seeded from the thread's own
// address, which differs between threads.
std::uint64_t nextDraw() {
  thread_local std::uint64_t state = 0;
  if (state == 0) state = reinterpret_cast<std::uintptr_t>(&state) | 1;
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1DULL;
}

[[gnu::noinline]] void onContention(http::Contention kind, std::chrono::nanoseconds duration) {
  if (tlRecording) return;
  ContentionWeight weight;
  if (!sampleContention(duration.count(), kContentionSampleNanos,
                        nextDraw() % static_cast<std::uint64_t>(kContentionSampleNanos), weight)) {
    return;
  }
  tlRecording = true;
  // Skip this hook and the lock's own bookkeeping frame.
  std::vector<std::uintptr_t> stack = captureStack(3);
  ContentionTable& t = table(kind);
  {
    std::lock_guard lock(t.mutex);
    Totals& totals = t.entries[std::move(stack)];
    totals.count += weight.count;
    totals.nanos += weight.nanos;
  }
  tlRecording = false;
}

ProfileData collect(http::Contention kind) {
  ProfileData out;
  out.sampleTypes = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  out.periodType = "contentions";
  out.periodUnit = "count";
  out.period = 1;
  out.timeNanos = nowNanos();
  ContentionTable& t = table(kind);
  std::lock_guard lock(t.mutex);
  for (const auto& [stack, totals] : t.entries) {
    out.samples.push_back(ProfileSample{stack, {std::llround(totals.count), totals.nanos}, {}});
  }
  return out;
}

[[maybe_unused]] ProfileData collectBlock(const ProfileRequest&) {
  return collect(http::Contention::kBlocked);
}
[[maybe_unused]] ProfileData collectMutex(const ProfileRequest&) {
  return collect(http::Contention::kDelayed);
}

}  // namespace

bool sampleContention(std::int64_t nanos, std::int64_t rate, std::uint64_t draw,
                      ContentionWeight& weight) {
  if (nanos <= 0) return false;
  if (nanos >= rate) {
    weight = {1, nanos};
    return true;
  }
  if (draw >= static_cast<std::uint64_t>(nanos)) return false;
  weight = {static_cast<double>(rate) / static_cast<double>(nanos), rate};
  return true;
}

void installContentionHook() {
  http::setContentionHook(onContention);
}

std::size_t blockCount() {
  ContentionTable& t = table(http::Contention::kBlocked);
  std::lock_guard lock(t.mutex);
  return t.entries.size();
}

std::size_t mutexCount() {
  ContentionTable& t = table(http::Contention::kDelayed);
  std::lock_guard lock(t.mutex);
  return t.entries.size();
}

#if ANSP_PROFILING

void serveBlock(const ProfileRequest& request, ProfileResponse& response) {
  serveNamed(NamedProfile{"block", true, collectBlock, nullptr, nullptr}, request, response);
}

void serveMutex(const ProfileRequest& request, ProfileResponse& response) {
  serveNamed(NamedProfile{"mutex", true, collectMutex, nullptr, nullptr}, request, response);
}

#else

void serveBlock(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}
void serveMutex(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}

#endif

}  // namespace stages::pprof
