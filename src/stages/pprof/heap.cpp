// /heap: the allocator's sample of live objects (one line per sampled object:
// "count: bytes [count: bytes] @ pc..."), scaled back to estimated totals.
// ensureHeapSampling makes sure the allocator samples at all.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stages/pprof/pprof.h"
#include "stages/pprof/named.h"
#include "stages/pprof/profiles.h"

#if ANSP_PROFILING
#include <gperftools/malloc_extension.h>
#endif

namespace stages {

#if ANSP_PROFILING

void ensureHeapSampling() {
  // A value the operator chose is kept; only a missing or empty one is replaced.
  const char* chosen = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  if (chosen != nullptr && *chosen != '\0') return;
  // The allocator reads the variable once, before main: set it and start over.
  setenv("TCMALLOC_SAMPLE_PARAMETER", "524288", 1);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (args.empty()) return;
  // The real path, not /proc/self/exe: the thread name comes from it.
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  execv(path, argv.data());
  // Still here: serve without heap samples rather than not at all.
}

#else

void ensureHeapSampling() {}

#endif

namespace pprof {

#if ANSP_PROFILING
namespace {

// Each sampled object of size s stands for 1 / (1 - exp(-s / rate)) objects.
double unsampleScale(double count, double bytes, double rate) {
  if (count <= 0 || rate <= 0) return 1;
  double average = bytes / count;
  return 1 / (1 - std::exp(-average / rate));
}

ProfileData collectHeap(const ProfileRequest& request) {
  if (positiveInteger(queryValue(request.query, "gc")) > 0)
    MallocExtension::instance()->ReleaseFreeMemory();
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  std::istringstream in(sample);
  std::string line;
  double rate = 0;
  if (std::getline(in, line)) {
    std::size_t at = line.find("heap_v2/");
    if (at != std::string::npos) rate = std::atof(line.c_str() + at + 8);
  }
  std::map<std::vector<std::uintptr_t>, std::pair<double, double>> buckets;
  while (std::getline(in, line)) {
    long long count = 0, bytes = 0;
    if (std::sscanf(line.c_str(), " %lld: %lld [", &count, &bytes) != 2) break;
    std::size_t at = line.find('@');
    if (at == std::string::npos) continue;
    std::istringstream pcs(line.substr(at + 1));
    std::vector<std::uintptr_t> stack;
    for (std::string pc; pcs >> pc;) stack.push_back(std::strtoull(pc.c_str(), nullptr, 16));
    auto& bucket = buckets[stack];
    bucket.first += static_cast<double>(count);
    bucket.second += static_cast<double>(bytes);
  }
  ProfileData out;
  out.sampleTypes = {{"inuse_objects", "count"}, {"inuse_space", "bytes"}};
  out.periodType = "space";
  out.periodUnit = "bytes";
  out.period = static_cast<std::int64_t>(rate);
  out.defaultSampleType = "inuse_space";
  out.timeNanos = nowNanos();
  for (const auto& [stack, totals] : buckets) {
    double scale = unsampleScale(totals.first, totals.second, rate);
    out.samples.push_back(ProfileSample{stack,
                                        {static_cast<std::int64_t>(totals.first * scale),
                                         static_cast<std::int64_t>(totals.second * scale)},
                                        {}});
  }
  return out;
}

}  // namespace

void serveHeap(const ProfileRequest& request, ProfileResponse& response) {
  serveNamed(NamedProfile{"heap", true, collectHeap, nullptr}, request, response);
}

std::size_t heapCount() {
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  std::size_t lines = 0;
  for (char c : sample) lines += c == '\n' ? 1 : 0;
  std::size_t mapped = sample.find("MAPPED_LIBRARIES");
  if (mapped != std::string::npos) {
    lines = 0;
    for (std::size_t i = 0; i < mapped; ++i) lines += sample[i] == '\n' ? 1 : 0;
  }
  return lines > 2 ? lines - 2 : 0;
}

#else

void serveHeap(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}
std::size_t heapCount() {
  return 0;
}

#endif

}  // namespace pprof
}  // namespace stages
