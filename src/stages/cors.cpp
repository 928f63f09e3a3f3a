#include "stages/cors.h"

namespace stages {

http::RequestHandler cors() {
  return [](http::RequestContext& ctx) { return ctx.next(); };
}

}  // namespace stages
