/*
 * Moves both callables into one handler, which asks the predicate anew for each request it
 * receives.
 */
#include "stages/skip.h"

namespace stages {

http::RequestHandler skip(SkipPredicate predicate, http::RequestHandler stage) {
  return [predicate = std::move(predicate), stage = std::move(stage)](http::RequestContext& ctx) -> http::Task {
    if (predicate(ctx)) return ctx.next();
    return stage(ctx);
  };
}

}  // namespace stages
