#include "stages/request_id.h"

namespace stages {

http::RequestHandler requestId() {
  return [](http::RequestContext& ctx) { return ctx.next(); };
}

}  // namespace stages
