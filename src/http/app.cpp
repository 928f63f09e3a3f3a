#include "http/app.h"

#include "http/trace_hooks.h"

namespace http {

Error defaultErrorHandler(RequestContext& ctx, const Error& error) {
  const HttpError* http = error.find<HttpError>();
  ctx.setStatus(http != nullptr ? http->code() : 500);
  ctx.set("Content-Type", "text/plain; charset=utf-8");
  ctx.body().clear();
  ctx.streamBody(nullptr);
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

// The outermost coroutine of a request: its result is always empty, the
// answer is in ctx.
Task App::run(RequestContext& ctx) const {
  RequestSpan span(ctx);
  Error result;
  try {
    result = co_await ctx.run();
  } catch (...) {
    // A panic outside the recovery stage: answer it instead of losing the process.
    result = panicToError(std::current_exception());
  }
  if (!result) co_return Error{};
  Error failed;
  try {
    failed = errorHandler_(ctx, result);
  } catch (...) {
    failed = panicToError(std::current_exception());
  }
  if (failed) ctx.setStatus(500);
  co_return Error{};
}

void App::dispatch(RequestContext& ctx) const {
  Task task = run(ctx);
  if (task.ready()) {
    (void)task.take();
    return;
  }
  // A stage waited with no loop to resume it: a fault of the caller, answered, not hung.
  ctx.setStatus(500);
  ctx.set("Content-Type", "text/plain; charset=utf-8");
  ctx.body().assign("a request waited outside a server loop");
}

}  // namespace http
