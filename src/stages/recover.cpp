#include "stages/recover.h"

namespace stages {

http::RequestHandler recover() {
  return [](http::RequestContext& ctx) { return ctx.next(); };
}

}  // namespace stages
