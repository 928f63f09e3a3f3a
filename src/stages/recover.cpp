/*
 * Turns exceptions from later stages into error results; awaiting next() inside the try makes them
 * catchable here.
 */
#include "stages/recover.h"

#include <exception>

namespace stages {

http::RequestHandler recover() {
  return [](http::RequestContext& ctx) -> http::Task {
    try {
      co_return co_await ctx.next();
    } catch (...) {
      co_return http::panicToError(std::current_exception());
    }
  };
}

}  // namespace stages
