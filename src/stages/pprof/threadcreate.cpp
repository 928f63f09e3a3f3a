// /threadcreate: the stacks that started each thread, as the spawn function
// records them (http/threads.h).
#include <map>

#include "http/threads.h"
#include "stages/pprof/named.h"
#include "stages/pprof/profiles.h"
#include "stages/pprof/stack.h"

namespace stages::pprof {
namespace {

[[maybe_unused]] ProfileData collectThreadCreate(const ProfileRequest&) {
  ProfileData out;
  out.sampleTypes = {{"threadcreate", "count"}};
  out.periodType = "threadcreate";
  out.periodUnit = "count";
  out.period = 1;
  out.timeNanos = nowNanos();
  // Threads started from the same stack merge into one sample: three threads from one call path
  // give a single sample with count 3.
  std::map<std::vector<std::uintptr_t>, std::int64_t> groups;
  for (const auto& frames : http::threadCreateStacks()) {
    groups[toAddresses(frames.data(), static_cast<int>(frames.size()))] += 1;
  }
  for (auto& [stack, count] : groups) out.samples.push_back(ProfileSample{stack, {count}, {}});
  return out;
}

}  // namespace

#if ANSP_PROFILING

void serveThreadCreate(const ProfileRequest& request, ProfileResponse& response) {
  // The null entries are the text and admit callbacks that serveThreads supplies; here the stacks
  // are already recorded, so no dump has to be admitted.
  serveNamed(NamedProfile{"threadcreate", true, collectThreadCreate, nullptr, nullptr}, request, response);
}

#else

void serveThreadCreate(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}

#endif

// Reads the count without grouping any stacks, in builds with and without ANSP_PROFILING.
std::size_t threadCreateCount() {
  return http::threadCreateCount();
}

}  // namespace stages::pprof
