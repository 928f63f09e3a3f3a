/*
 * A pass-through stage that hands every request on via ctx.next().
 */
#include "stages/pprof.h"

namespace stages {

http::RequestHandler pprof() {
  return [](http::RequestContext& ctx) { return ctx.next(); };
}

}  // namespace stages
