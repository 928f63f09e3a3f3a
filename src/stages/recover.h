// Stage 9, around `next`: a panic (a C++ exception) thrown behind this stage,
// in the pagination stage, a route handler or the route search, becomes the
// request's error result instead of unwinding further. A thrown http::Error is
// that very error (an HttpError keeps its status); any other value becomes an
// error with its text: a std::exception's what(), an integer in decimal, a text
// as it is. No stack trace is written anywhere. Keeps no state.
//
// Stages in front of this one are not guarded here; the application answers a
// panic that escapes them (http::App::dispatch).
#pragma once

#include "http/router.h"

namespace stages {

// No settings: it acts on every request that reaches it and never writes a stack trace.
http::RequestHandler recover();

}  // namespace stages
