/*
 * Sorts requests by Origin, method and Access-Control-Request-Method, then either passes them down
 * the chain, with the headers set first, or answers them on the spot.
 */
#include "stages/cors.h"

namespace stages {
namespace {

http::Error preflight(const CorsSettings& config, http::RequestContext& ctx) {
  ctx.append("Vary", {"Access-Control-Request-Method", "Access-Control-Request-Headers", "Origin"});
  ctx.set("Access-Control-Allow-Origin", config.allowOrigin);
  ctx.set("Access-Control-Allow-Methods", config.allowMethods);
  std::string_view requested = ctx.header("Access-Control-Request-Headers");
  if (!requested.empty()) ctx.set("Access-Control-Allow-Headers", requested);
  // 204 carries neither body nor Content-Type/Content-Length.
  ctx.body().clear();
  ctx.responseHeaders().remove("Content-Type");
  ctx.setStatus(204);
  return {};
}

}  // namespace

http::RequestHandler cors(const CorsSettings& settings) {
  // The copied settings hold views, so the text they point to must outlive the handler.
  return [config = settings](http::RequestContext& ctx) -> http::Task {
    if (ctx.header("Origin").empty()) return ctx.next();
    if (ctx.method() == "OPTIONS") {
      if (ctx.header("Access-Control-Request-Method").empty()) {
        ctx.append("Vary", {"Origin"});
        return ctx.next();
      }
      // The plain error preflight returns, empty for success, becomes the task here.
      return preflight(config, ctx);
    }
    // Set before next, so the headers are already in ctx when a later stage fails.
    ctx.set("Access-Control-Allow-Origin", config.allowOrigin);
    std::string_view requested = ctx.header("Access-Control-Request-Headers");
    if (!requested.empty()) ctx.set("Access-Control-Allow-Headers", requested);
    return ctx.next();
  };
}

}  // namespace stages
