// The allocation sampler behind /allocs and /heap: hooks on the allocator's
// new and delete callbacks. About one allocation per 512 KiB allocated is
// sampled, at exponentially distributed byte intervals counted per thread from
// its first allocation on (the first interval is drawn like every other, so no
// thread's early allocations are skipped or favoured). A sampled allocation
// adds to its stack's allocated totals and stays a live object until its
// delete, which adds to the freed totals: in use = allocated - freed.
//
// State: the stack table and the live-object table, owned by this file's
// recorder and guarded by one plain mutex (the hooks must not report
// contention from inside the allocator); a delete looks at a small table of
// counters first and takes the lock only when its address may be sampled.
// The recorder's own allocations are never sampled (thread-local guard).
#pragma once

#include <cstdint>
#include <vector>

namespace stages::pprof {

inline constexpr double kSampleMeanBytes = 512 * 1024;

struct SampledStack {
  std::vector<std::uintptr_t> stack;  // leaf first
  std::int64_t allocatedCount = 0;
  std::int64_t allocatedBytes = 0;
  std::int64_t freedCount = 0;
  std::int64_t freedBytes = 0;
};

// Installs the hooks once; without the profiler built in, does nothing.
void installAllocationSampler();

// A copy of every stack's totals (sampled figures, not yet scaled).
std::vector<SampledStack> sampledStacks();

// Stacks with sampled allocations, and those with live sampled objects.
std::size_t sampledStackCount();
std::size_t liveStackCount();

// The expected number of allocations one sample of average size bytes stands for.
double unsampleScale(double count, double bytes);

}  // namespace stages::pprof
