#include "stages/security_headers.h"

namespace stages {

http::RequestHandler securityHeaders(const SecurityHeadersSettings& settings) {
  return [config = settings](http::RequestContext& ctx) {
    for (const auto& [name, value] : config.fields) ctx.set(name, value);
    return ctx.next();
  };
}

}  // namespace stages
