#include "stages/pprof/allocation_sampler.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>

#include "stages/pprof/never_destroyed.h"
#include "stages/pprof/stack.h"

#if ANSP_PROFILING
#include <gperftools/malloc_hook.h>
#endif

namespace stages::pprof {

double unsampleScale(double count, double bytes) {
  if (count <= 0) return 1;
  return 1 / (1 - std::exp(-(bytes / count) / kSampleMeanBytes));
}

#if ANSP_PROFILING
namespace {

struct LiveObject {
  SampledStack* bucket;
  std::int64_t size;
};

// Owner: this file; guarded by gMutex. Never destroyed: allocations during
// exit still reach the hooks.
struct Tables {
  std::map<std::vector<std::uintptr_t>, SampledStack> stacks;  // nodes stay put
  std::unordered_map<const void*, LiveObject> live;
  std::size_t liveStacks = 0;  // stacks with allocated > freed
};
std::mutex gMutex;
NeverDestroyed<Tables> gTables;

// Live sampled objects per address hash: zero means "not sampled" for sure,
// so a delete of an unsampled object costs one relaxed load.
constexpr int kFilterBits = 16;
std::atomic<std::uint32_t> gMaybeLive[1 << kFilterBits];

std::size_t filterSlot(const void* ptr) {
  auto p = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ptr));
  return static_cast<std::size_t>(((p >> 4) * 0x9E3779B97F4A7C15ULL) >> (64 - kFilterBits));
}

thread_local bool tlInside = false;
thread_local bool tlStarted = false;
thread_local std::int64_t tlUntilSample = 0;
thread_local std::uint64_t tlRandom = 0;

// splitmix64: distinct, well-mixed streams per thread from the first draw.
std::uint64_t nextRandom() {
  if (tlRandom == 0) {
    tlRandom =
        reinterpret_cast<std::uintptr_t>(&tlRandom) ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::uint64_t z = (tlRandom += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::int64_t nextInterval() {
  double uniform = static_cast<double>((nextRandom() >> 11) + 1) / 9007199254740993.0;
  return static_cast<std::int64_t>(-std::log(uniform) * kSampleMeanBytes) + 1;
}

void record(const void* ptr, std::size_t size) {
  void* frames[kMaxStackDepth];
  int depth = MallocHook::GetCallerStackTrace(frames, kMaxStackDepth, 0);
  std::vector<std::uintptr_t> stack = toAddresses(frames, depth);
  auto bytes = static_cast<std::int64_t>(size);
  std::lock_guard lock(gMutex);
  Tables& t = gTables.get();
  auto [it, added] = t.stacks.try_emplace(std::move(stack));
  SampledStack& bucket = it->second;
  if (added) bucket.stack = it->first;
  if (bucket.allocatedCount == bucket.freedCount) ++t.liveStacks;
  bucket.allocatedCount += 1;
  bucket.allocatedBytes += bytes;
  // An address given out again without its delete seen: the older object is gone.
  if (auto old = t.live.find(ptr); old != t.live.end()) {
    old->second.bucket->freedCount += 1;
    old->second.bucket->freedBytes += old->second.size;
    t.live.erase(old);
    gMaybeLive[filterSlot(ptr)].fetch_sub(1, std::memory_order_relaxed);
  }
  t.live.emplace(ptr, LiveObject{&bucket, bytes});
  gMaybeLive[filterSlot(ptr)].fetch_add(1, std::memory_order_relaxed);
}

void onNew(const void* ptr, std::size_t size) {
  if (ptr == nullptr || tlInside) return;
  if (!tlStarted) {
    tlStarted = true;
    tlUntilSample = nextInterval();
  }
  tlUntilSample -= static_cast<std::int64_t>(size);
  if (tlUntilSample > 0) return;
  tlInside = true;
  // Several intervals may end inside one large allocation; it is sampled once,
  // and the next interval starts after it (the weight accounts for its size).
  tlUntilSample = nextInterval();
  record(ptr, size);
  tlInside = false;
}

void onDelete(const void* ptr) {
  if (ptr == nullptr || tlInside) return;
  std::atomic<std::uint32_t>& slot = gMaybeLive[filterSlot(ptr)];
  if (slot.load(std::memory_order_relaxed) == 0) return;
  tlInside = true;
  {
    std::lock_guard lock(gMutex);
    Tables& t = gTables.get();
    if (auto it = t.live.find(ptr); it != t.live.end()) {
      SampledStack& bucket = *it->second.bucket;
      bucket.freedCount += 1;
      bucket.freedBytes += it->second.size;
      if (bucket.allocatedCount == bucket.freedCount) --t.liveStacks;
      t.live.erase(it);
      slot.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  tlInside = false;
}

}  // namespace

void installAllocationSampler() {
  static std::once_flag once;
  std::call_once(once, [] {
    MallocHook::AddNewHook(&onNew);
    MallocHook::AddDeleteHook(&onDelete);
  });
}

std::vector<SampledStack> sampledStacks() {
  std::vector<SampledStack> out;
  bool outer = tlInside;
  tlInside = true;  // copying allocates; keep it out of the record
  {
    std::lock_guard lock(gMutex);
    out.reserve(gTables.get().stacks.size());
    for (const auto& [stack, bucket] : gTables.get().stacks) out.push_back(bucket);
  }
  tlInside = outer;
  return out;
}

std::size_t sampledStackCount() {
  std::lock_guard lock(gMutex);
  return gTables.get().stacks.size();
}

std::size_t liveStackCount() {
  std::lock_guard lock(gMutex);
  return gTables.get().liveStacks;
}

#else

void installAllocationSampler() {}
std::vector<SampledStack> sampledStacks() {
  return {};
}
std::size_t sampledStackCount() {
  return 0;
}
std::size_t liveStackCount() {
  return 0;
}

#endif

}  // namespace stages::pprof
