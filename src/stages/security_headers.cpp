#include "stages/security_headers.h"

namespace stages {

http::RequestHandler securityHeaders() {
  return [](http::RequestContext& ctx) { return ctx.next(); };
}

}  // namespace stages
