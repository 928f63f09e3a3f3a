// Profiling stage: answers by itself every path under "/debug/pprof" and passes
// every other path to next. The sub-path after the prefix picks a profile
// handler from the profile table (profiles.h; exact, case-sensitive); other
// sub-paths are redirected. Stateless itself: each profile keeps its own recorder, with its
// owner and lock documented in its file (its own .h).
#pragma once

#include "http/router.h"

namespace stages {

inline constexpr std::string_view kPprofPrefix = "/debug/pprof";

http::RequestHandler profiling();

}  // namespace stages
