// The skip wrapper: where the predicate yields true only `next` runs; otherwise
// the wrapped stage runs with the same context.
#pragma once

#include <functional>

#include "http/router.h"

namespace stages {

using SkipPredicate = std::function<bool(const http::RequestContext&)>;

http::RequestHandler skip(SkipPredicate predicate, http::RequestHandler stage);

}  // namespace stages
