// The route table: stage entries (a prefix and a handler, registered for every
// known method) and route entries (a method, a path pattern and a handler), one
// list per method in registration order. Matching is on the lower-cased path
// without trailing slashes; percent-escapes are not decoded. Read-only once
// serving begins, so requests share it without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/errors.h"
#include "http/request_context.h"
#include "http/task.h"

namespace http {

// A handler answers, or continues the chain with `return ctx.next();`, or, when
// it has work after the rest of the chain or waits, is a coroutine that
// `co_await`s ctx.next() (see task.h). A plain Error converts to a ready Task.
using RequestHandler = std::function<Task(RequestContext&)>;

inline constexpr std::array<std::string_view, 9> kKnownMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// Index into kKnownMethods, or -1 for a method outside the nine (exact comparison).
int methodIndex(std::string_view method);

// The path routing compares: ASCII letters lowered; trailing slashes removed
// when longer than one character.
void matchingPath(std::string_view raw, std::string& out);

// "+"/"-" and one or more decimal digits whose value fits a signed 64-bit integer.
bool isInt64(std::string_view value);

// "&", "'", "<", ">" and '"' as HTML character references.
std::string htmlEscape(std::string_view text);
// The same, appended to out.
void appendHtmlEscaped(std::string_view text, std::string& out);

class Router {
 public:
  void addStage(std::string_view prefix, RequestHandler handler);
  void addRoute(std::string_view method, std::string_view path, RequestHandler handler);

  // Number of handlers registered (a GET route counts for HEAD and GET).
  std::size_t handlerCount() const { return handlerCount_; }

 private:
  // The context walks the table through next(); nothing else moves its cursor.
  friend class RequestContext;
  // Runs the first entry that matches after the request's current position; a
  // method outside the nine is refused before any entry runs.
  Task next(RequestContext& ctx) const;

  struct Segment {
    std::string text;  // constant text, or the parameter's name
    bool param = false;
    bool intConstraint = false;
  };
  struct Entry {
    bool route = false;
    bool everywhere = false;  // a stage mounted at "/"
    std::string matchPath;
    bool hasParams = false;
    std::vector<Segment> segments;
    RequestHandler handler;
  };

  static Entry makeEntry(bool route, std::string_view path, RequestHandler handler);
  static bool matches(const Entry& entry, RequestContext& ctx);
  static bool matchParams(const Entry& entry, RequestContext& ctx);
  Error notFound(RequestContext& ctx, int method) const;

  std::array<std::vector<Entry>, kKnownMethods.size()> lists_;
  std::size_t handlerCount_ = 0;
};

}  // namespace http
