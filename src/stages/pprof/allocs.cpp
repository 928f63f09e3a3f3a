// /allocs: every sampled allocation since start, by allocating stack (the
// sampler is allocation_sampler.h), scaled back to estimated totals.
#include "stages/pprof/allocation_sampler.h"
#include "stages/pprof/named.h"
#include "stages/pprof/profiles.h"

namespace stages::pprof {

#if ANSP_PROFILING
namespace {

ProfileData collectAllocs(const ProfileRequest&) {
  ProfileData out;
  out.sampleTypes = {{"alloc_objects", "count"}, {"alloc_space", "bytes"}};
  out.periodType = "space";
  out.periodUnit = "bytes";
  out.period = static_cast<std::int64_t>(kSampleMeanBytes);
  out.defaultSampleType = "alloc_space";
  out.timeNanos = nowNanos();
  for (const SampledStack& s : sampledStacks()) {
    auto count = static_cast<double>(s.allocatedCount);
    auto bytes = static_cast<double>(s.allocatedBytes);
    double scale = unsampleScale(count, bytes);
    out.samples.push_back(ProfileSample{
        s.stack,
        {static_cast<std::int64_t>(count * scale), static_cast<std::int64_t>(bytes * scale)},
        {}});
  }
  return out;
}

}  // namespace

void serveAllocs(const ProfileRequest& request, ProfileResponse& response) {
  serveNamed(NamedProfile{"allocs", true, collectAllocs, nullptr}, request, response);
}

#else

void serveAllocs(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}

#endif

std::size_t allocsCount() {
  return sampledStackCount();
}

}  // namespace stages::pprof
