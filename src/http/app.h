// The HTTP application: route table, route groups and the default error
// response; the server (server/server.h) serves it. Settings are fixed; the
// limits are in limits.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/errors.h"
#include "http/request_context.h"
#include "http/router.h"
#include "http/task.h"

namespace http {

// The default error response: status from the HttpError in the error's chain
// (500 for any other error), plain-text type, the error's text as body.
Error defaultErrorHandler(RequestContext& ctx, const Error& error);

class App;

class Group {
 public:
  Group(App& app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}
  void get(std::string_view path, RequestHandler handler);
  void post(std::string_view path, RequestHandler handler);
  void put(std::string_view path, RequestHandler handler);
  void del(std::string_view path, RequestHandler handler);
  void add(std::string_view method, std::string_view path, RequestHandler handler);

 private:
  std::string fullPath(std::string_view path) const;
  App& app_;
  std::string prefix_;
};

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stage entries: a handler for every known method, at "/" or a prefix.
  void use(RequestHandler handler) { router_.addStage("/", std::move(handler)); }
  void use(std::string_view prefix, RequestHandler handler) { router_.addStage(prefix, std::move(handler)); }
  Group group(std::string_view prefix) { return Group(*this, std::string(prefix)); }
  // GET registers the handler for HEAD first, then for GET.
  void get(std::string_view path, RequestHandler handler);
  void add(std::string_view method, std::string_view path, RequestHandler handler) {
    router_.addRoute(method, path, std::move(handler));
  }

  // Runs a parsed request through the table and leaves its answer in ctx, which
  // must have been made for this application. A panic that no stage recovers is
  // answered like an error. The task is ready at once unless a stage waits,
  // which only happens on a server's event loop (scheduler.h).
  Task run(RequestContext& ctx) const;
  // The same where nothing can wait: outside a loop every wait happens in place.
  void dispatch(RequestContext& ctx) const;
  const ErrorHandler& errorHandler() const { return errorHandler_; }
  const Router& router() const { return router_; }
  std::size_t handlerCount() const { return router_.handlerCount(); }

 private:
  Router router_;
  ErrorHandler errorHandler_ = defaultErrorHandler;
};

}  // namespace http
