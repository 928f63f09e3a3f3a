/*
 * Provides a handler that only calls the next stage and returns its result.
 */
#include "stages/compress.h"

namespace stages {

http::RequestHandler compress() {
  return [](http::RequestContext& ctx) { return ctx.next(); };
}

}  // namespace stages
