// /heap: the sampled objects still live, by allocating stack (the sampler is
// allocation_sampler.h: allocated minus freed), scaled back to estimated
// totals. "gc" returns the allocator's free memory to the system first.
#include "stages/pprof/allocation_sampler.h"
#include "stages/pprof/space_profile.h"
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
  return spaceProfile(SpaceView::kInUse);
}

}  // namespace

void serveHeap(const ProfileRequest& request, ProfileResponse& response) {
  serveNamed(NamedProfile{"heap", true, collectHeap, nullptr, nullptr}, request, response);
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
