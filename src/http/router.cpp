#include "http/router.h"

#include "http/trace_hooks.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace http {

int methodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kKnownMethods.size(); ++i) {
    if (kKnownMethods[i] == method) return static_cast<int>(i);
  }
  return -1;
}

void matchingPath(std::string_view raw, std::string& out) {
  out.assign(raw);
  for (char& c : out) {
    // Lowering replaces bytes one for one and trimming only cuts the tail, so an offset in this
    // text names the same place in the raw path. matchParams() depends on that.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (out.size() > 1) {
    // "/Users/42/" ends as "/users/42". A path of several slashes and nothing else becomes empty,
    // while a single "/" is kept.
    std::size_t end = out.find_last_not_of('/');
    out.resize(end == std::string::npos ? 0 : end + 1);
  }
}

bool isInt64(std::string_view value) {
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    bool negative = value[0] == '-';
    value.remove_prefix(1);
    // The sign was removed by hand because from_chars takes no "+". A second sign has to be
    // refused here, or the signed parse below would accept "+-5".
    if (value.empty() || value[0] == '+' || value[0] == '-') return false;
    if (negative) {
      // The magnitude of the most negative value is one more than the largest positive one.
      std::uint64_t magnitude;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), magnitude);
      // "-9223372036854775808" has a magnitude of exactly this bound and passes. The same digits
      // without the minus overflow the signed parse below and fail. The error code is tested
      // first, since magnitude is not set when parsing fails.
      return ec == std::errc() && p == value.data() + value.size() &&
             magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    }
  }
  if (value.empty()) return false;
  std::int64_t v;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // from_chars stops at the first character that is no digit, so the end pointer must be compared
  // too; otherwise "12a" would pass as 12.
  return ec == std::errc() && p == value.data() + value.size();
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendHtmlEscaped(text, out);
  return out;
}

void appendHtmlEscaped(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '\'': out.append("&#39;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      default: out.push_back(c);
    }
  }
}

Router::Entry Router::makeEntry(bool route, std::string_view path, RequestHandler handler) {
  Entry e;
  e.route = route;
  e.handler = std::move(handler);
  std::string withSlash = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  std::string lowered;
  matchingPath(withSlash, lowered);
  // Backslash escapes only protect special characters at registration.
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (lowered[i] == '\\' && i + 1 < lowered.size()) ++i;
    e.matchPath.push_back(lowered[i]);
  }
  e.everywhere = !route && e.matchPath == "/";
  if (!route) return e;
  std::size_t start = 1;
  while (start <= e.matchPath.size()) {
    std::size_t slash = e.matchPath.find('/', start);
    std::string_view seg = std::string_view(e.matchPath).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    Segment s;
    if (seg.starts_with(':')) {
      s.param = true;
      e.hasParams = true;
      std::string_view name = seg.substr(1);
      if (std::size_t lt = name.find('<'); lt != std::string_view::npos) {
        s.intConstraint = name.substr(lt) == "<int>";
        name = name.substr(0, lt);
      }
      s.text.assign(name);
    } else {
      s.text.assign(seg);
    }
    e.segments.push_back(std::move(s));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return e;
}

void Router::addStage(std::string_view prefix, RequestHandler handler) {
  Entry e = makeEntry(false, prefix.empty() ? "/" : prefix, std::move(handler));
  // Each list gets its own copy of the handler, so state captured by value is separate for each
  // method. The stage still counts as one handler.
  for (auto& list : lists_) list.push_back(e);
  ++handlerCount_;
}

void Router::addRoute(std::string_view method, std::string_view path, RequestHandler handler) {
  int m = methodIndex(method);
  // A route for an unknown method is dropped without a report and is not counted.
  if (m < 0) return;
  lists_[static_cast<std::size_t>(m)].push_back(makeEntry(true, path, std::move(handler)));
  ++handlerCount_;
}

bool Router::matchParams(const Entry& entry, RequestContext& ctx) {
  std::string_view path = ctx.matchPath_;
  std::string_view raw = ctx.path();
  if (path.empty() || path[0] != '/') return false;
  std::size_t pos = 1;
  std::size_t count = 0;
  auto& params = ctx.params_;
  for (std::size_t i = 0; i < entry.segments.size(); ++i) {
    if (pos > path.size()) return false;
    std::size_t slash = path.find('/', pos);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(pos, end - pos);
    const Segment& s = entry.segments[i];
    if (s.param) {
      // Segments are compared in lowered form, but the value is cut from the raw path at the same
      // offsets, so it keeps the client's upper and lower case.
      std::string_view value = raw.substr(pos, end - pos);
      // A pattern with more than kMaxRouteParams parameters never matches.
      if (value.empty() || (s.intConstraint && !isInt64(value)) || count == kMaxRouteParams) return false;
      params[count++] = {s.text, value};
    } else if (seg != s.text) {
      return false;
    }
    bool last = i + 1 == entry.segments.size();
    // The last segment must end the path and no earlier one may. For "/users/:id", "/users/7/x"
    // fails because a slash follows the last segment, and "/users" fails because none follows the
    // first.
    if (last != (slash == std::string_view::npos)) return false;
    pos = end + 1;
  }
  // Set only after a full match. A failed attempt leaves the old count, though it may have
  // overwritten slots in params.
  ctx.paramCount_ = count;
  return true;
}

bool Router::matches(const Entry& entry, RequestContext& ctx) {
  const std::string& path = ctx.matchPath_;
  if (!entry.route) {
    return entry.everywhere || path.starts_with(entry.matchPath);
  }
  if (!entry.hasParams) return path == entry.matchPath;
  return matchParams(entry, ctx);
}

Task Router::next(RequestContext& ctx) const {
  auto& position = ctx.position_;
  if (position.method == RequestContext::Position::kMethodUnknown)
    position.method = methodIndex(ctx.method());
  int m = position.method;
  if (m < 0) return httpError(400, "Invalid http method");
  const auto& list = lists_[static_cast<std::size_t>(m)];
  for (std::size_t i = static_cast<std::size_t>(position.entry + 1); i < list.size(); ++i) {
    const Entry& entry = list[i];
    if (!matches(entry, ctx)) continue;
    position.entry = static_cast<long>(i);
    position.handler = 0;
    if (entry.route) position.routeMatched = true;
    EntrySpan span(ctx, static_cast<long>(i), entry.route);
    return entry.handler(ctx);
  }
  position.entry = static_cast<long>(list.size());
  return notFound(ctx, m);
}

Error Router::notFound(RequestContext& ctx, int method) const {
  if (!ctx.position_.routeMatched) {
    bool allowed = false;
    std::size_t savedParams = ctx.paramCount_;
    for (std::size_t other = 0; other < lists_.size(); ++other) {
      if (static_cast<int>(other) == method) continue;
      for (const Entry& entry : lists_[other]) {
        // Stages are skipped because they are in every list and would make each method look
        // allowed. The break adds a method once, even if several of its routes match.
        if (entry.route && matches(entry, ctx)) {
          ctx.append("Allow", {kKnownMethods[other]});
          allowed = true;
          break;
        }
      }
    }
    // matches() may have set a count for a route of another method, which must not remain visible.
    ctx.paramCount_ = savedParams;
    if (allowed) return ctx.routingError_.make(405, "Method Not Allowed");
  }
  // Made in the context's reusable error: a miss costs no allocation.
  return ctx.routingError_.makeFilled(404, [&ctx](std::string& text) {
    text.append("Cannot ").append(ctx.method()).append(" ");
    // The path is the client's text and goes into the message escaped. The method needs no
    // escaping, as next() has already found it among the known names.
    appendHtmlEscaped(ctx.path(), text);
  });
}

}  // namespace http
