/*
 * Prepares the header list once; every copy of the handler shares that immutable list and applies
 * it per request.
 */
#include "stages/security_headers.h"

#include <memory>

namespace stages {

http::RequestHandler securityHeaders(const SecurityHeadersSettings& settings) {
  auto fields = std::make_shared<const http::PreparedHeaders>(settings.fields);
  return [fields](http::RequestContext& ctx) {
    ctx.responseHeaders().set(*fields);
    return ctx.next();
  };
}

}  // namespace stages
