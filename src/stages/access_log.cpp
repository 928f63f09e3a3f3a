/*
 * A pass-through stage: its handler returns whatever the rest of the chain returns.
 */
#include "stages/access_log.h"

namespace stages {

http::RequestHandler accessLog() {
  return [](http::RequestContext& ctx) { return ctx.next(); };
}

}  // namespace stages
