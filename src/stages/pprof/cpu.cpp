// /profile: the allocator package's CPU profiler, started and stopped around
// the interval in this process, its output file converted to profile.proto.
// One recording at a time (the profiler is process-wide). Its interval waits
// on the request's loop (handler.h, ProfileResponse::wait). The file has no
// name from the moment it exists (O_TMPFILE, or unlinked right after it is
// made), so it never outlives the process, however the process ends; the
// profiler writes it through /proc/self/fd.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/thread_budget.h"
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

// A file without a name in TMPDIR (else /tmp), open while the recording runs.
class TempFile {
 public:
  TempFile() {
    const char* chosen = std::getenv("TMPDIR");
    std::string dir = chosen != nullptr && *chosen != '\0' ? chosen : "/tmp";
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // A file system without O_TMPFILE: the name lives for a moment only.
      std::string name = dir + "/ansp-cpu-XXXXXX";
      fd_ = mkostemp(name.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(name.c_str());
    }
    if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // The name the profiler opens; empty when no file could be made.
  const std::string& path() const { return path_; }
  std::string contents() const {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// While it lives, descriptor 2 is /dev/null: the profiler prints a line
// ("PROFILE: interrupts/evictions/bytes = ...") to standard error when it
// stops, and standard error carries only the service's own lines. The stream's
// lock is held meanwhile, so lines written through stdio wait; only a line
// written to descriptor 2 directly in that moment would be lost.
class QuietStderr {
 public:
  QuietStderr() {
    flockfile(stderr);
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    funlockfile(stderr);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

void stopProfiler() {
  QuietStderr quiet;
  ProfilerStop();
}

// A running recording: the flag, the file and the profiler, stopped once,
// by the end of the interval or, if the request ends first, by the destructor.
struct Recording {
  RecordingFlag flag;
  TempFile file;
  bool running = false;
  std::int64_t start = 0;

  void stop() {
    if (!running) return;
    running = false;
    stopProfiler();
  }
  ~Recording() { stop(); }
};

}  // namespace

void serveCpuProfile(const ProfileRequest& request, ProfileResponse& response) {
  std::string secondsText = queryValue(request.query, "seconds");
  if (exceedsMaxSeconds(secondsText)) return failTooLong(response);
  long seconds = wholeSeconds(secondsText);
  if (seconds == 0) seconds = 30;
  auto recording = std::make_shared<Recording>();
  if (!recording->flag.held) return response.fail(500, "a CPU profile is already being recorded");
  if (recording->file.path().empty() || ProfilerStart(recording->file.path().c_str()) == 0) {
    return response.fail(500, "the CPU profiler did not start");
  }
  recording->running = true;
  recording->start = nowNanos();
  response.wait = std::chrono::seconds(seconds);
  response.finish = [recording](ProfileResponse& response, bool stayed) {
    recording->stop();
    if (!stayed) return failGone(response);
    ProfileData profile;
    if (!parseCpuFile(recording->file.contents(), profile)) {
      return response.fail(500, "Could not read the CPU profile");
    }
    profile.timeNanos = recording->start;
    profile.durationNanos = nowNanos() - recording->start;
    profile.defaultSampleType = "cpu";
    response.set("Content-Type", "application/octet-stream");
    response.set("Content-Disposition", "attachment; filename=\"profile\"");
    response.body = encodeProfile(profile);
  };
}

#else

void serveCpuProfile(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}

#endif

}  // namespace stages::pprof
