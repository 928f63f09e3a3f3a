// Trace points of the request path, for the execution trace of the profiling
// stage. The hook is set only while a trace runs; otherwise every point costs
// one relaxed load of a null pointer.
#pragma once

#include <atomic>

namespace http {

class RequestContext;

enum class TracePoint { kRequestBegin, kRequestEnd, kEntryBegin, kEntryEnd, kAccept, kClose };

// value: the route-table entry's index for entries, the socket for accept and close.
using TraceHook = void (*)(TracePoint point, const RequestContext* ctx, long value, bool route);

void setTraceHook(TraceHook hook);

namespace detail {
extern std::atomic<TraceHook> gTraceHook;
}

inline void tracePoint(TracePoint point, const RequestContext* ctx, long value = 0,
                       bool route = false) {
  if (TraceHook hook = detail::gTraceHook.load(std::memory_order_relaxed))
    hook(point, ctx, value, route);
}

// A span around one route-table entry, ended however the entry returns.
class EntrySpan {
 public:
  EntrySpan(const RequestContext& ctx, long entry, bool route)
      : ctx_(detail::gTraceHook.load(std::memory_order_relaxed) ? &ctx : nullptr),
        entry_(entry),
        route_(route) {
    if (ctx_ != nullptr) tracePoint(TracePoint::kEntryBegin, ctx_, entry_, route_);
  }
  ~EntrySpan() {
    if (ctx_ != nullptr) tracePoint(TracePoint::kEntryEnd, ctx_, entry_, route_);
  }
  EntrySpan(const EntrySpan&) = delete;
  EntrySpan& operator=(const EntrySpan&) = delete;

 private:
  const RequestContext* ctx_;
  long entry_;
  bool route_;
};

// A span around one request's dispatch; its end sees the final answer.
class RequestSpan {
 public:
  explicit RequestSpan(const RequestContext& ctx)
      : ctx_(detail::gTraceHook.load(std::memory_order_relaxed) ? &ctx : nullptr) {
    if (ctx_ != nullptr) tracePoint(TracePoint::kRequestBegin, ctx_);
  }
  ~RequestSpan() {
    if (ctx_ != nullptr) tracePoint(TracePoint::kRequestEnd, ctx_);
  }
  RequestSpan(const RequestSpan&) = delete;
  RequestSpan& operator=(const RequestSpan&) = delete;

 private:
  const RequestContext* ctx_;
};

}  // namespace http
