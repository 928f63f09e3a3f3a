/*
 * Runs the rest of the chain and returns whatever it throws as an error.
 */
#include "stages/recover.h"

#include <exception>

namespace stages {

http::RequestHandler recover() {
  return [](http::RequestContext& ctx) -> http::Error {
    try {
      return ctx.next();
    } catch (...) {
      return http::panicToError(std::current_exception());
    }
  };
}

}  // namespace stages
