// The recorders that must run before the first request: set up once, when
// the stage is created at start-up. The trace hook is not among them: it is
// set only while a trace runs.
#include <execinfo.h>

#include <mutex>

#include "stages/pprof/allocation_sampler.h"
#include "stages/pprof/profiles.h"
#include "stages/pprof/symbolize.h"

namespace stages::pprof {

void installRecorders() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace() loads the unwinder (it allocates); later calls,
    // in signal handlers and allocator hooks, must not.
    void* frames[4];
    backtrace(frames, 4);
#if ANSP_PROFILING
    installThreadDumpHandler();
    installContentionHook();
    installAllocationSampler();
    warmUpSymbolizer();
#endif
  });
}

}  // namespace stages::pprof
