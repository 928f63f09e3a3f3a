// /trace: an execution trace of request handling over "seconds" (a decimal; 1
// when absent, not a number or not positive), as Chrome Trace Event JSON: one
// complete event per request, per chain entry and per handler on its worker
// thread (nested by time), accept and close instants, counters of requests in
// flight and of allocated bytes, and thread names. One trace at a time, at
// most kMaxProfileSeconds long, ended early when its client goes away.
//
// State: the event buffer (gEvents, guarded by gEventsMutex) exists only while
// a trace runs; the trace hook is set for exactly that interval.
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

constexpr std::size_t kMaxEventBytes = 64 << 20;
constexpr int kMaxDepth = 32;

std::atomic<bool> gBusy{false};
std::atomic<int> gGeneration{0};
std::atomic<long> gInFlight{0};
std::atomic<std::int64_t> gStartNanos{0};  // steady clock
std::mutex gEventsMutex;
std::string gEvents;

struct OpenSpans {
  int depth = 0;
  std::array<double, kMaxDepth> begin{};
  std::array<int, kMaxDepth> generation{};
};
thread_local OpenSpans tlSpans;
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

double micros() {
  return static_cast<double>(steadyNanos() - gStartNanos.load()) / 1000;
}

void appendEvent(const std::string& event) {
  std::lock_guard lock(gEventsMutex);
  if (gEvents.size() + event.size() > kMaxEventBytes) return;
  if (!gEvents.empty()) gEvents.push_back(',');
  gEvents.append(event);
}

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
  return s.generation[i] == gGeneration.load() ? s.begin[i] : -1;
}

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

std::string requestArgs(const http::RequestContext& ctx) {
  std::string a = "\"method\":";
  http::appendJsonString(a, ctx.method());
  a.append(",\"path\":");
  http::appendJsonString(a, ctx.path());
  a.append(",\"status\":").append(std::to_string(ctx.status()));
  a.append(",\"bytes\":").append(std::to_string(ctx.responseBody().size()));
  return a;
}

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

void onTracePoint(http::TracePoint point, const http::RequestContext* ctx, long value, bool route) {
  switch (point) {
    case http::TracePoint::kRequestBegin:
      tlSpans.depth = 0;  // a request is outermost on its worker
      push();
      counter("requests in flight", "requests", static_cast<double>(gInFlight.fetch_add(1) + 1));
      break;
    case http::TracePoint::kRequestEnd: {
      double begin = pop();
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
  std::size_t bytes = 0;
  MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
  return static_cast<double>(bytes);
}

std::string threadNames() {
  std::string out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    int id = std::atoi(entry->d_name);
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
  if (text.empty()) return 1;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0) return 1;
  return value;
}

struct TraceFlag {
  TraceFlag() : held(!gBusy.exchange(true)) {}
  ~TraceFlag() {
    if (held) gBusy.store(false);
  }
  bool held;
};

}  // namespace

void serveTrace(const ProfileRequest& request, ProfileResponse& response) {
  std::string secondsText = queryValue(request.query, "seconds");
  if (exceedsMaxSeconds(secondsText)) return failTooLong(response);
  // Only the flag's holder touches the buffer and the start time.
  TraceFlag flag;
  if (!flag.held) return response.fail(500, "a trace is already being recorded");
  double seconds = traceSeconds(secondsText);
  {
    std::lock_guard lock(gEventsMutex);
    gEvents.clear();
  }
  gStartNanos.store(steadyNanos());
  gGeneration.fetch_add(1);
  gInFlight.store(0);
  http::setTraceHook(onTracePoint);
  auto end =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  bool stayed = true;
  for (auto now = std::chrono::steady_clock::now(); now < end && stayed;
       now = std::chrono::steady_clock::now()) {
    counter("allocated bytes", "bytes", allocatedBytes());
    http::sleepFor(std::min<std::chrono::nanoseconds>(end - now, std::chrono::milliseconds(10)));
    stayed = !clientGone(request);
  }
  http::setTraceHook(nullptr);
  if (!stayed) {
    std::lock_guard lock(gEventsMutex);
    std::string().swap(gEvents);
    return failGone(response);
  }
  std::string events;
  {
    std::lock_guard lock(gEventsMutex);
    events.swap(gEvents);
  }
  std::string& b = response.body;
  b = "{\"traceEvents\":[{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" +
      std::to_string(getpid()) + ",\"tid\":0,\"args\":{\"name\":\"ansprechpartner\"}}";
  b += threadNames();
  if (!events.empty()) b.append(",").append(events);
  b += "],\"displayTimeUnit\":\"ms\"}\n";
  response.set("Content-Type", "application/json");
  response.set("Content-Disposition", "attachment; filename=\"trace.json\"");
}

#else

void serveTrace(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}

#endif

}  // namespace stages::pprof
