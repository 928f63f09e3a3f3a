// /heap: the sampled objects still live, by allocating stack (the sampler is
// allocation_sampler.h: allocated minus freed), scaled back to estimated
// totals. "gc" returns the allocator's free memory to the system first.
#include "stages/pprof/allocation_sampler.h"
#include "stages/pprof/named.h"
#include "stages/pprof/profiles.h"

#if ANSP_PROFILING
#include <gperftools/malloc_extension.h>
#endif

namespace stages::pprof {

#if ANSP_PROFILING
namespace {

ProfileData collectHeap(const ProfileRequest& request) {
  if (positiveInteger(queryValue(request.query, "gc")) > 0)
    MallocExtension::instance()->ReleaseFreeMemory();
  ProfileData out;
  out.sampleTypes = {{"inuse_objects", "count"}, {"inuse_space", "bytes"}};
  out.periodType = "space";
  out.periodUnit = "bytes";
  out.period = static_cast<std::int64_t>(kSampleMeanBytes);
  out.defaultSampleType = "inuse_space";
  out.timeNanos = nowNanos();
  for (const SampledStack& s : sampledStacks()) {
    auto count = static_cast<double>(s.allocatedCount - s.freedCount);
    auto bytes = static_cast<double>(s.allocatedBytes - s.freedBytes);
    if (count <= 0) continue;
    double scale = unsampleScale(count, bytes);
    out.samples.push_back(ProfileSample{
        s.stack,
        {static_cast<std::int64_t>(count * scale), static_cast<std::int64_t>(bytes * scale)},
        {}});
  }
  return out;
}

}  // namespace

void serveHeap(const ProfileRequest& request, ProfileResponse& response) {
  serveNamed(NamedProfile{"heap", true, collectHeap, nullptr}, request, response);
}

#else

void serveHeap(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}

#endif

std::size_t heapCount() {
  return liveStackCount();
}

}  // namespace stages::pprof
