// /allocs: every sampled allocation since start, by allocating stack (the
// sampler is allocation_sampler.h), scaled back to estimated totals.
#include "stages/pprof/allocation_sampler.h"
#include "stages/pprof/space_profile.h"
#include "stages/pprof/named.h"
#include "stages/pprof/profiles.h"

namespace stages::pprof {

#if ANSP_PROFILING
namespace {

ProfileData collectAllocs(const ProfileRequest&) {
  return spaceProfile(SpaceView::kAllocated);
}

}  // namespace

void serveAllocs(const ProfileRequest& request, ProfileResponse& response) {
  serveNamed(NamedProfile{"allocs", true, collectAllocs, nullptr, nullptr}, request, response);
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
