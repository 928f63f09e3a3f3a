/*
 * Provides a handler that only calls the next stage and returns its result.
 */
#include "stages/idempotency.h"

namespace stages {

http::RequestHandler idempotency() {
  return [](http::RequestContext& ctx) { return ctx.next(); };
}

}  // namespace stages
