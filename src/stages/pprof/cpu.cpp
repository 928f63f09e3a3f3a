// /profile: the allocator package's CPU profiler, started and stopped around
// the interval in this process, its output file converted to profile.proto.
// One recording at a time (the profiler is process-wide).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "http/threads.h"
#include "stages/pprof/named.h"
#include "stages/pprof/profiles.h"

#if ANSP_PROFILING
#include <gperftools/profiler.h>
#endif

namespace stages::pprof {

#if ANSP_PROFILING
namespace {

std::atomic<bool> gRecording{false};

struct RecordingFlag {
  RecordingFlag() : held(!gRecording.exchange(true)) {}
  ~RecordingFlag() {
    if (held) gRecording.store(false);
  }
  bool held;
};

// The profiler's file: a header of five words (0, 3, 0, period in
// microseconds, 0), then records (count, depth, pc...) up to the trailer
// (0, 1, 0), then the memory map as text.
bool parseCpuFile(const std::string& data, ProfileData& out) {
  const std::size_t words = data.size() / sizeof(std::uintptr_t);
  auto word = [&](std::size_t i) {
    std::uintptr_t w;
    std::memcpy(&w, data.data() + i * sizeof w, sizeof w);
    return w;
  };
  if (words < 5 || word(0) != 0 || word(1) != 3) return false;
  std::int64_t periodNanos = static_cast<std::int64_t>(word(3)) * 1000;
  out.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  out.periodType = "cpu";
  out.periodUnit = "nanoseconds";
  out.period = periodNanos;
  out.leafIsExact = true;
  for (std::size_t i = 2 + word(1); i + 1 < words;) {
    std::uintptr_t count = word(i);
    std::uintptr_t depth = word(i + 1);
    if (count == 0) break;  // trailer
    if (i + 2 + depth > words) return false;
    ProfileSample sample;
    for (std::size_t f = 0; f < depth; ++f) sample.stack.push_back(word(i + 2 + f));
    sample.values = {static_cast<std::int64_t>(count),
                     static_cast<std::int64_t>(count) * periodNanos};
    out.samples.push_back(std::move(sample));
    i += 2 + depth;
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TempFile {
  TempFile() {
    char name[] = "/tmp/ansp-cpu-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
      ::close(fd);
      path = name;
    }
  }
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  std::string path;
};

}  // namespace

void serveCpuProfile(const ProfileRequest& request, ProfileResponse& response) {
  long seconds = positiveInteger(queryValue(request.query, "seconds"));
  if (seconds == 0) seconds = 30;
  RecordingFlag flag;
  TempFile file;
  if (!flag.held) return response.fail(500, "a CPU profile is already being recorded");
  if (file.path.empty() || ProfilerStart(file.path.c_str()) == 0) {
    return response.fail(500, "the CPU profiler did not start");
  }
  std::int64_t start = nowNanos();
  http::sleepFor(std::chrono::seconds(seconds));
  ProfilerStop();
  ProfileData profile;
  if (!parseCpuFile(readFile(file.path), profile)) {
    return response.fail(500, "Could not read the CPU profile");
  }
  profile.timeNanos = start;
  profile.durationNanos = nowNanos() - start;
  profile.defaultSampleType = "cpu";
  response.set("Content-Type", "application/octet-stream");
  response.set("Content-Disposition", "attachment; filename=\"profile\"");
  response.body = encodeProfile(profile);
}

#else

void serveCpuProfile(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}

#endif

}  // namespace stages::pprof
