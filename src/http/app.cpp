/*
 * Turns route registrations into a table and requests into answers. Group joins its prefix to a
 * path and passes it to App, whose dispatch later runs a request through that table. An error or
 * exception from the run goes to the error handler, which writes the response.
 */
#include "http/app.h"

#include <unistd.h>

#include <cstdio>

#include "http/banner.h"

#include "http/server.h"
#include "http/trace_hooks.h"

namespace http {

Error defaultErrorHandler(RequestContext& ctx, const Error& error) {
  const HttpError* http = error.find<HttpError>();
  ctx.setStatus(http != nullptr ? http->code() : 500);
  ctx.set("Content-Type", "text/plain; charset=utf-8");
  // Drops what a failed handler had already written, so the error text stands alone.
  ctx.body().clear();
  error.appendText(ctx.body());
  return {};
}

std::string Group::fullPath(std::string_view path) const {
  std::string out = prefix_;
  while (!out.empty() && out.back() == '/') out.pop_back();
  // An empty path gets the slash too: with prefix "/api/", "users" gives "/api/users" and "" gives
  // "/api/".
  if (!path.starts_with('/')) out.push_back('/');
  out.append(path);
  return out;
}

void Group::add(std::string_view method, std::string_view path, RequestHandler handler) {
  app_.add(method, fullPath(path), std::move(handler));
}
void Group::get(std::string_view path, RequestHandler handler) { app_.get(fullPath(path), std::move(handler)); }
void Group::post(std::string_view path, RequestHandler handler) { add("POST", path, std::move(handler)); }
void Group::put(std::string_view path, RequestHandler handler) { add("PUT", path, std::move(handler)); }
void Group::del(std::string_view path, RequestHandler handler) { add("DELETE", path, std::move(handler)); }

void App::get(std::string_view path, RequestHandler handler) {
  router_.addRoute("HEAD", path, handler);
  router_.addRoute("GET", path, std::move(handler));
}

void App::dispatch(RequestContext& ctx) const {
  RequestSpan span(ctx);
  Error result;
  try {
    result = ctx.run();
  } catch (...) {
    // A panic outside the recovery stage: answer it instead of losing the process.
    result = panicToError(std::current_exception());
  }
  if (!result) return;
  Error failed;
  try {
    failed = errorHandler_(ctx, result);
  } catch (...) {
    failed = panicToError(std::current_exception());
  }
  // The error handler itself failed: only the status is set here, and a body it had begun stays.
  if (failed) ctx.setStatus(500);
}

Error App::listen(std::string_view address, bool colors) {
  Server server(*this);
  if (Error e = server.bind(address)) return e;
  std::string banner = bannerText(server.port(), handlerCount(), static_cast<int>(getpid()), colors);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  // serve blocks from here on, and stdout sent to a file or pipe could hold the banner in its
  // buffer.
  std::fflush(stdout);
  return server.serve();
}

}  // namespace http
