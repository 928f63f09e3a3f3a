// /allocs: every sampled allocation since start, by allocating stack. A hook
// on the allocator's new-callback samples about one allocation per 512 KiB
// allocated (exponentially distributed intervals per thread); the hook's own
// allocations are not sampled (thread-local re-entry guard).
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "stages/pprof/named.h"
#include "stages/pprof/never_destroyed.h"
#include "stages/pprof/profiles.h"
#include "stages/pprof/stack.h"

#if ANSP_PROFILING
#include <gperftools/malloc_hook.h>
#endif

namespace stages::pprof {

#if ANSP_PROFILING
namespace {

constexpr double kMeanInterval = 512 * 1024;

struct Totals {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};

// Owner: this file; guarded by gAllocsMutex (a plain mutex: the hook must not
// report contention from inside the allocator).
// The table is never destroyed: allocations during exit still reach the hook.
using AllocTable = std::map<std::vector<std::uintptr_t>, Totals>;
std::mutex gAllocsMutex;
NeverDestroyed<AllocTable> gAllocs;

thread_local bool tlInside = false;
thread_local std::int64_t tlUntilSample = 0;
thread_local std::uint64_t tlRandom = 0;

std::int64_t nextInterval() {
  if (tlRandom == 0) tlRandom = reinterpret_cast<std::uintptr_t>(&tlRandom) | 1;
  tlRandom ^= tlRandom << 13;
  tlRandom ^= tlRandom >> 7;
  tlRandom ^= tlRandom << 17;
  double uniform = static_cast<double>((tlRandom >> 11) + 1) / 9007199254740993.0;
  return static_cast<std::int64_t>(-std::log(uniform) * kMeanInterval) + 1;
}

void record(std::size_t size) {
  void* frames[kMaxStackDepth];
  int depth = MallocHook::GetCallerStackTrace(frames, kMaxStackDepth, 0);
  std::vector<std::uintptr_t> stack = toAddresses(frames, depth);
  std::lock_guard lock(gAllocsMutex);
  Totals& t = gAllocs.get()[std::move(stack)];
  t.count += 1;
  t.bytes += static_cast<std::int64_t>(size);
}

void onNew(const void* ptr, std::size_t size) {
  if (ptr == nullptr || tlInside) return;
  tlUntilSample -= static_cast<std::int64_t>(size);
  if (tlUntilSample > 0) return;
  tlInside = true;
  tlUntilSample = nextInterval();
  record(size);
  tlInside = false;
}

ProfileData collectAllocs(const ProfileRequest&) {
  ProfileData out;
  out.sampleTypes = {{"alloc_objects", "count"}, {"alloc_space", "bytes"}};
  out.periodType = "space";
  out.periodUnit = "bytes";
  out.period = static_cast<std::int64_t>(kMeanInterval);
  out.defaultSampleType = "alloc_space";
  out.timeNanos = nowNanos();
  AllocTable copy;
  {
    tlInside = true;  // copying allocates; keep it out of the record
    std::lock_guard lock(gAllocsMutex);
    copy = gAllocs.get();
    tlInside = false;
  }
  for (const auto& [stack, t] : copy) {
    double average = static_cast<double>(t.bytes) / static_cast<double>(t.count);
    double scale = 1 / (1 - std::exp(-average / kMeanInterval));
    out.samples.push_back(
        ProfileSample{stack,
                      {static_cast<std::int64_t>(static_cast<double>(t.count) * scale),
                       static_cast<std::int64_t>(static_cast<double>(t.bytes) * scale)},
                      {}});
  }
  return out;
}

}  // namespace

void installAllocsHook() {
  static std::once_flag once;
  std::call_once(once, [] { MallocHook::AddNewHook(&onNew); });
}

std::size_t allocsCount() {
  std::lock_guard lock(gAllocsMutex);
  return gAllocs.get().size();
}

void serveAllocs(const ProfileRequest& request, ProfileResponse& response) {
  serveNamed(NamedProfile{"allocs", true, collectAllocs, nullptr}, request, response);
}

#else

void installAllocsHook() {}
std::size_t allocsCount() {
  return 0;
}
void serveAllocs(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}

#endif

}  // namespace stages::pprof
