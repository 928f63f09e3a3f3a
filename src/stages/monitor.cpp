/*
 * Supplies a handler that hands each request to the next one.
 */
#include "stages/monitor.h"

namespace stages {

http::RequestHandler monitor() {
  return [](http::RequestContext& ctx) { return ctx.next(); };
}

}  // namespace stages
