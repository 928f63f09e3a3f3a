#include "http/trace_hooks.h"

namespace http {
namespace detail {
// Owner: the profiling stage's trace, which sets it for the trace's interval.
std::atomic<TraceHook> gTraceHook{nullptr};
}  // namespace detail

void setTraceHook(TraceHook hook) {
  detail::gTraceHook.store(hook);
}

}  // namespace http
