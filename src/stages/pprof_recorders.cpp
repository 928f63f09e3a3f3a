#include <execinfo.h>

#include <mutex>

#include "stages/pprof_profiles.h"
#include "stages/pprof_symbolize.h"

namespace stages::pprof_detail {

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
    installAllocsHook();
    installTraceHooks();
    warmUpSymbolizer();
#endif
  });
}

}  // namespace stages::pprof_detail
