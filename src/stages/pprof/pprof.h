// Profiling stage: answers by itself every path under "/debug/pprof" and passes
// every other path to next. The sub-path after the prefix picks a profile
// handler from a fixed table (exact, case-sensitive); other sub-paths are
// redirected. Stateless itself: each profile keeps its own recorder, with its
// owner and lock documented in its file (its own .h).
#pragma once

#include "http/router.h"

namespace stages {

inline constexpr std::string_view kPprofPrefix = "/debug/pprof";

http::RequestHandler profiling();

// Heap sampling in the allocator is set up only when TCMALLOC_SAMPLE_PARAMETER
// is in the environment when the process starts: when it is missing, this sets
// it and re-executes the program once (same arguments). Call first in main.
void ensureHeapSampling();

}  // namespace stages
