// /trace: an execution trace of request handling over "seconds" (a decimal; 1
// when absent, not a number or not positive), as one Chrome Trace Event JSON
// document: one complete event per request, per chain entry and per handler on
// its worker thread (nested by time), accept and close instants, counters of
// requests in flight and of allocated bytes, and thread names. One trace at a
// time, at most kMaxProfileSeconds long.
//
// The document is streamed to the client while it is recorded (TraceStream,
// pulled by the request's loop), so a client that keeps up gets the whole
// interval however busy the service is. Events the client has not taken yet
// are bounded (kMaxUntakenBytes): past it the recording stops, and the
// document ends with a "trace cut" event that names the time covered. A client
// that goes away ends the recording with its connection.
//
// State: the event buffer (gEvents, guarded by gEventsMutex) exists only while
// a trace runs; the trace hook is set for exactly the recording.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "http/json.h"
#include "http/request_context.h"
#include "http/thread_budget.h"
#include "http/threads.h"
#include "http/trace_hooks.h"
#include "stages/pprof/named.h"
#include "stages/pprof/profiles.h"

#if ANSP_PROFILING
#include <gperftools/malloc_extension.h>
#endif

namespace stages::pprof {

#if ANSP_PROFILING
namespace {

// Names of the chain's entries by position, as RegisterMiddlewares adds them.
constexpr std::array<std::string_view, 10> kStageNames = {
    "request id", "compress", "security headers", "cors",      "idempotency", "access log",
    "monitor",    "pprof",    "recover",          "pagination"};

// Recorded events not yet taken by the client; the stream holds at most as
// much again, taken from here and not yet sent.
constexpr std::size_t kMaxUntakenBytes = 4 << 20;
constexpr std::chrono::milliseconds kCounterInterval{10};
constexpr int kMaxDepth = 32;

std::atomic<bool> gBusy{false};
std::atomic<int> gGeneration{0};
std::atomic<long> gInFlight{0};
std::atomic<std::int64_t> gStartNanos{0};  // steady clock
std::atomic<std::int64_t> gEndNanos{0};    // steady clock: no event is kept from then on
std::atomic<std::int64_t> gCutNanos{0};    // steady clock: when the untaken events filled up; 0 never
std::mutex gEventsMutex;
// Event objects joined by commas, without the enclosing brackets, which serveTrace adds.
std::string gEvents;

// A stack of the spans open on one thread; begin and generation share an index. Being thread-local
// it needs no lock, and the fixed arrays spare push any allocation.
struct OpenSpans {
  int depth = 0;
  std::array<double, kMaxDepth> begin{};
  std::array<int, kMaxDepth> generation{};
};
thread_local OpenSpans tlSpans;
// 0 means not asked yet; caching the id limits the system call to one per thread.
thread_local int tlTid = 0;

int tid() {
  if (tlTid == 0) tlTid = static_cast<int>(syscall(SYS_gettid));
  return tlTid;
}

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Time since the trace's start, with the fraction kept: 1500 ns gives 1.5.
double micros() {
  return static_cast<double>(steadyNanos() - gStartNanos.load()) / 1000;
}

// Every event follows the document's first one, so each is led by a comma.
void appendEvent(const std::string& event) {
  std::int64_t now = steadyNanos();
  if (now >= gEndNanos.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(gEventsMutex);
  if (gCutNanos.load(std::memory_order_relaxed) != 0) return;
  if (gEvents.size() + event.size() + 1 > kMaxUntakenBytes) {
    gCutNanos.store(now, std::memory_order_relaxed);
    return;
  }
  gEvents.push_back(',');
  gEvents.append(event);
}

// Returns an object that is still open: the caller appends its own fields and the closing brace.
// The thread id is the calling thread's, so an event must be built on the thread it describes. The
// time is rounded to whole nanoseconds: 12.3456 becomes 12.346.
std::string head(std::string_view phase, std::string_view name, double ts) {
  std::string e = "{\"ph\":\"";
  e.append(phase).append("\",\"name\":");
  http::appendJsonString(e, name);
  e.append(",\"pid\":")
      .append(std::to_string(getpid()))
      .append(",\"tid\":")
      .append(std::to_string(tid()));
  e.append(",\"ts\":");
  http::appendJsonNumber(e, std::round(ts * 1000) / 1000);
  return e;
}

void counter(std::string_view name, std::string_view key, double value) {
  std::string e = head("C", name, micros());
  e.append(",\"args\":{");
  http::appendJsonString(e, key);
  e.push_back(':');
  http::appendJsonNumber(e, value);
  e.append("}}");
  appendEvent(e);
}

void push() {
  OpenSpans& s = tlSpans;
  if (s.depth >= kMaxDepth) return;
  s.begin[static_cast<std::size_t>(s.depth)] = micros();
  s.generation[static_cast<std::size_t>(s.depth)] = gGeneration.load();
  ++s.depth;
}

// The span's begin, or a negative value when it began outside this trace.
double pop() {
  OpenSpans& s = tlSpans;
  if (s.depth == 0) return -1;
  --s.depth;
  std::size_t i = static_cast<std::size_t>(s.depth);
  // A begin from an earlier trace was measured from another start time and would give a
  // meaningless duration: pushed under generation 3 and popped under 4, it yields -1.
  return s.generation[i] == gGeneration.load() ? s.begin[i] : -1;
}

// Must be called as the span ends, because the duration is measured here: begin 100 and a current
// time of 350.5 give a dur of 250.5. One event holds both ends, so no begin event can be left
// without its partner.
void complete(std::string_view name, std::string_view category, double begin,
              const std::string& args) {
  std::string e = head("X", name, begin);
  e.append(",\"cat\":");
  http::appendJsonString(e, category);
  e.append(",\"dur\":");
  http::appendJsonNumber(e, std::round((micros() - begin) * 1000) / 1000);
  if (!args.empty()) e.append(",\"args\":{").append(args).append("}");
  e.push_back('}');
  appendEvent(e);
}

// Yields the members without braces, which complete adds. Method and path go through the JSON
// writer because they may hold characters that need escaping.
std::string requestArgs(const http::RequestContext& ctx) {
  std::string a = "\"method\":";
  http::appendJsonString(a, ctx.method());
  a.append(",\"path\":");
  http::appendJsonString(a, ctx.path());
  a.append(",\"status\":").append(std::to_string(ctx.status()));
  a.append(",\"bytes\":").append(std::to_string(ctx.responseBody().size()));
  return a;
}

// Positions count from 0, but the fallback name counts from 1: entry 9 is "pagination", entry 10
// would be "stage 11".
std::string entryName(long entry, bool route) {
  if (route) return "handler";
  if (entry >= 0 && static_cast<std::size_t>(entry) < kStageNames.size()) {
    return std::string(kStageNames[static_cast<std::size_t>(entry)]);
  }
  return "stage " + std::to_string(entry + 1);
}

void instant(std::string_view name, long socket) {
  std::string e = head("i", name, micros());
  e.append(",\"s\":\"t\",\"args\":{\"socket\":").append(std::to_string(socket)).append("}}");
  appendEvent(e);
}

// The meaning of value depends on the point: the entry's position at kEntryEnd, the socket at
// kAccept and kClose. ctx is dereferenced only at kRequestEnd.
void onTracePoint(http::TracePoint point, const http::RequestContext* ctx, long value, bool route) {
  switch (point) {
    case http::TracePoint::kRequestBegin:
      // The reset also discards spans left open when a trace ended in the middle of a request.
      tlSpans.depth = 0;  // a request is outermost on its worker
      push();
      counter("requests in flight", "requests", static_cast<double>(gInFlight.fetch_add(1) + 1));
      break;
    case http::TracePoint::kRequestEnd: {
      double begin = pop();
      // A request that began before this trace was never added to gInFlight; subtracting it here
      // could drive the counter below zero.
      if (begin < 0) break;
      complete("request", "request", begin, requestArgs(*ctx));
      counter("requests in flight", "requests", static_cast<double>(gInFlight.fetch_sub(1) - 1));
      break;
    }
    case http::TracePoint::kEntryBegin:
      push();
      break;
    case http::TracePoint::kEntryEnd: {
      double begin = pop();
      if (begin >= 0) complete(entryName(value, route), route ? "handler" : "stage", begin, {});
      break;
    }
    case http::TracePoint::kAccept:
      instant("accept", value);
      break;
    case http::TracePoint::kClose:
      instant("close", value);
      break;
  }
}

double allocatedBytes() {
  // Stays 0 when the allocator does not provide the property.
  std::size_t bytes = 0;
  MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
  return static_cast<double>(bytes);
}

// Every event starts with a comma because serveTrace puts this text after the process_name event.
// It is read after recording, so threads that have ended by then get no name.
std::string threadNames() {
  std::string out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    int id = std::atoi(entry->d_name);
    // Skips "." and "..", for which atoi gives 0.
    if (id <= 0) continue;
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(in, name);
    out.append(",{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":").append(std::to_string(getpid()));
    out.append(",\"tid\":").append(std::to_string(id)).append(",\"args\":{\"name\":");
    http::appendJsonString(out, name);
    out.append("}}");
  }
  closedir(dir);
  return out;
}

double traceSeconds(const std::string& text) {
  std::optional<double> value = secondsValue(text);
  return value && *value > 0 ? *value : 1;
}

// Only the flag's holder touches the buffer, the start and the end.
struct TraceFlag {
  TraceFlag() : held(!gBusy.exchange(true)) {}
  ~TraceFlag() {
    if (held) gBusy.store(false);
  }
  TraceFlag(const TraceFlag&) = delete;
  TraceFlag& operator=(const TraceFlag&) = delete;
  bool held;
};

std::string cutEvent(double askedSeconds) {
  double covered = static_cast<double>(gCutNanos.load() - gStartNanos.load()) / 1e9;
  std::string e = "{\"ph\":\"i\",\"name\":\"trace cut\",\"s\":\"g\",\"pid\":" + std::to_string(getpid()) +
                  ",\"tid\":0,\"ts\":";
  http::appendJsonNumber(e, std::round(covered * 1e6));
  e.append(",\"args\":{\"covered_seconds\":");
  http::appendJsonNumber(e, std::round(covered * 1000) / 1000);
  e.append(",\"asked_seconds\":");
  http::appendJsonNumber(e, askedSeconds);
  e.append(",\"reason\":");
  http::appendJsonString(e,
                         "the client took the trace more slowly than it was recorded: nothing after covered_seconds "
                         "was recorded");
  e.append("}}");
  return e;
}

// The trace document, pulled as the client takes it. It records from its
// making to the interval's end (or the cut, or its destruction).
class TraceStream final : public http::BodyStream {
 public:
  TraceStream(std::unique_ptr<TraceFlag> flag, double seconds) : flag_(std::move(flag)), seconds_(seconds) {
    {
      std::lock_guard lock(gEventsMutex);
      gEvents.clear();
    }
    std::int64_t start = steadyNanos();
    gStartNanos.store(start);
    gEndNanos.store(start + static_cast<std::int64_t>(seconds * 1e9));
    gCutNanos.store(0);
    gGeneration.fetch_add(1);
    gInFlight.store(0);
    http::setTraceHook(onTracePoint);
  }
  ~TraceStream() override {
    stopRecording();
    std::lock_guard lock(gEventsMutex);
    std::string().swap(gEvents);
  }
  TraceStream(const TraceStream&) = delete;
  TraceStream& operator=(const TraceStream&) = delete;

  Next pull(std::string& out, std::size_t room) override {
    if (!begun_) {
      out.append("{\"traceEvents\":[{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":")
          .append(std::to_string(getpid()))
          .append(",\"tid\":0,\"args\":{\"name\":\"ansprechpartner\"}}");
      begun_ = true;
    }
    if (recording_) record();
    if (offset_ == taken_.size()) takeRecorded();
    std::size_t n = std::min(room, taken_.size() - offset_);
    out.append(taken_, offset_, n);
    offset_ += n;
    if (offset_ < taken_.size()) return Next::kMore;
    if (recording_) return Next::kLater;
    if (!recordedLeft()) return finish(out);
    return Next::kMore;
  }

 private:
  void record() {
    std::int64_t now = steadyNanos();
    if (now >= gEndNanos.load() || gCutNanos.load() != 0) {
      stopRecording();
      return;
    }
    if (now - lastCounter_ >= std::chrono::nanoseconds(kCounterInterval).count()) {
      lastCounter_ = now;
      counter("allocated bytes", "bytes", allocatedBytes());
    }
  }
  void stopRecording() {
    if (!recording_) return;
    recording_ = false;
    http::setTraceHook(nullptr);
    gEndNanos.store(0);
  }
  // The recorded events move here whole; their old storage goes back for the next ones.
  void takeRecorded() {
    taken_.clear();
    offset_ = 0;
    std::lock_guard lock(gEventsMutex);
    taken_.swap(gEvents);
  }
  bool recordedLeft() {
    std::lock_guard lock(gEventsMutex);
    return !gEvents.empty();
  }
  Next finish(std::string& out) {
    out.append(threadNames());
    if (gCutNanos.load() != 0) out.append(",").append(cutEvent(seconds_));
    out.append("],\"displayTimeUnit\":\"ms\"}\n");
    std::string().swap(taken_);
    return Next::kEnd;
  }

  std::unique_ptr<TraceFlag> flag_;
  double seconds_;
  bool begun_ = false;
  bool recording_ = true;
  std::int64_t lastCounter_ = 0;
  std::string taken_;
  std::size_t offset_ = 0;
};

}  // namespace

void serveTrace(const ProfileRequest& request, ProfileResponse& response) {
  std::string secondsText = queryValue(request.query, "seconds");
  if (exceedsMaxSeconds(secondsText)) return failTooLong(response);
  auto flag = std::make_unique<TraceFlag>();
  if (!flag->held) return response.fail(500, "a trace is already being recorded");
  response.set("Content-Type", "application/json");
  response.set("Content-Disposition", "attachment; filename=\"trace.json\"");
  response.stream = std::make_unique<TraceStream>(std::move(flag), traceSeconds(secondsText));
}

#else

void serveTrace(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}

#endif

}  // namespace stages::pprof
