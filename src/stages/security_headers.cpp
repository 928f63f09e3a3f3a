#include "stages/security_headers.h"

namespace stages {

http::RequestHandler securityHeaders(SecurityHeadersConfig config) {
  return [config = std::move(config)](http::RequestContext& ctx) {
    for (const auto& [name, value] : config.fields) ctx.set(name, value);
    return ctx.next();
  };
}

}  // namespace stages
