/*
 * Builds an allocation profile from the sampler's stacks: freed totals are subtracted for the
 * in-use view, then each stack's sampled totals are scaled up to estimate the real ones.
 */
#include "stages/pprof/space_profile.h"

#include "stages/pprof/allocation_sampler.h"
#include "stages/pprof/profiles.h"

namespace stages::pprof {

ProfileData spaceProfile(SpaceView view) {
  bool inUse = view == SpaceView::kInUse;
  ProfileData out;
  if (inUse) {
    out.sampleTypes = {{"inuse_objects", "count"}, {"inuse_space", "bytes"}};
  } else {
    out.sampleTypes = {{"alloc_objects", "count"}, {"alloc_space", "bytes"}};
  }
  out.periodType = "space";
  out.periodUnit = "bytes";
  out.period = static_cast<std::int64_t>(kSampleMeanBytes);
  out.defaultSampleType = inUse ? "inuse_space" : "alloc_space";
  out.timeNanos = nowNanos();
  for (const SampledStack& s : sampledStacks()) {
    auto count = static_cast<double>(inUse ? s.allocatedCount - s.freedCount : s.allocatedCount);
    auto bytes = static_cast<double>(inUse ? s.allocatedBytes - s.freedBytes : s.allocatedBytes);
    // A stack whose sampled objects are all freed has an in-use count of 0 and is left out before
    // a scale is computed from it.
    if (count <= 0) continue;
    double scale = unsampleScale(count, bytes);
    // Both values share one scale, so the stack's average object size survives, apart from
    // truncation.
    out.samples.push_back(ProfileSample{
        s.stack,
        {static_cast<std::int64_t>(count * scale), static_cast<std::int64_t>(bytes * scale)},
        {}});
  }
  return out;
}

}  // namespace stages::pprof
