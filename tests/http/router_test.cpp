/*
 * Checks how an http::App picks and runs handlers, in memory and without a socket. Most tests
 * register handlers, put a method and a path into a RequestContext, call dispatch and then read
 * status, body and headers back from that context. Handlers leave their trace in the request local
 * "hit", to which each one appends, so its final text shows which ran and in what order. Errors
 * that handlers return or throw come out of dispatch as a finished response. A context used for
 * several requests is reset before each one.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/app.h"

namespace {

using http::App;
using http::RequestContext;

struct Dispatched {
  int status;
  std::string body;
  std::string allow;
  std::string hit;
};

// Dispatches method + raw path on app; handlers record their name in locals "hit".
Dispatched dispatch(const App& app, std::string_view method, std::string_view path) {
  // The context ends with this function, so the result holds strings of its own, not views into
  // the context.
  RequestContext ctx(app);
  ctx.request().method = method;
  ctx.request().path = path;
  ctx.request().target = path;
  app.dispatch(ctx);
  return {ctx.status(), ctx.responseBody(), std::string(ctx.responseHeader("Allow")), std::string(ctx.local("hit"))};
}

// The handler appends its name to "hit", after a comma if something is there already, and adds the
// id parameter in brackets: "get(1)". It returns without calling next(), so the walk ends with it.
http::RequestHandler named(std::string name) {
  return [name](RequestContext& ctx) {
    std::string hit(ctx.local("hit"));
    hit += hit.empty() ? name : "," + name;
    ctx.setLocal("hit", hit);
    std::string id(ctx.param("id"));
    if (!id.empty()) ctx.setLocal("hit", hit + "(" + id + ")");
    return http::Error();
  };
}

App& routesApp() {
  static App app;
  static bool built = [] {
    // The group prefix ends in a slash, and routes are given both with and without a leading one.
    // Both forms must join with a single slash: ":id<int>" answers at "/v1/items/99".
    http::Group g = app.group("/v1/items/");
    g.post("/new", named("new"));
    g.get("/all", named("all"));
    g.get("/:id<int>", named("get"));
    g.put(":id<int>", named("put"));
    g.del("/:id<int>", named("del"));
    return true;
  }();
  (void)built;
  return app;
}

TEST(IsInt64, AcceptsSignedDecimalsThatFit) {
  // The cases take both ends of the 64-bit range and the first value beyond each. The long run of
  // leading zeros passes because the value counts, not the number of digits. One sign is allowed,
  // but it needs a digit after it.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1", true},   {"+1", true},  {"-1", true},  {"01", true},   {"0", true},
      {"9223372036854775807", true},  {"-9223372036854775808", true},
      {"9223372036854775808", false}, {"-9223372036854775809", false},
      {"99999999999999999999", false}, {"", false}, {"+", false}, {"-", false},
      {"abc", false}, {"1a", false},  {" 1", false}, {"+-1", false}, {"%31", false},
      {"0000000000000000000000001", true},
  };
  for (const Case& c : cases) EXPECT_EQ(http::isInt64(c.text), c.ok) << c.text;
}

TEST(MatchingPath, LowersAndDropsTrailingSlashes) {
  struct Case {
    const char* raw;
    // A lone "/" stays, while "//" loses both slashes and becomes empty. Lowering also reaches the
    // hex digits of an escape, so "/%2F" turns into "/%2f" but is not decoded.
    const char* want;
  } cases[] = {{"/", "/"}, {"//", ""}, {"/A/B/", "/a/b"}, {"/a///", "/a"}, {"/%2F", "/%2f"}, {"", ""}};
  for (const Case& c : cases) {
    std::string out;
    http::matchingPath(c.raw, out);
    EXPECT_EQ(out, c.want) << c.raw;
  }
}

TEST(HtmlEscape, EscapesTheFiveCharacters) {
  // The ampersands that escaping itself brings in are not escaped again: "<" gives "&lt;", not
  // "&amp;lt;".
  EXPECT_EQ(http::htmlEscape("/<x>&'\"y"), "/&lt;x&gt;&amp;&#39;&#34;y");
}

TEST(Router, MatchesRoutesByTheTable) {
  // The <int> constraint is part of matching: "abc", the undecoded "%31" and a number too large
  // for 64 bits make the route miss and end in 404, without reaching the handler. HEAD is served
  // by the GET route. An unknown method is refused with 400 before any path is looked up, and
  // "get" in small letters counts as unknown.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* hit;  // handler that ran, or the body for errors
  } cases[] = {
      {"GET", "/v1/items/all", 200, "all"},
      {"GET", "/V1/ITEMS/ALL", 200, "all"},
      {"GET", "/v1/items/all/", 200, "all"},
      {"HEAD", "/v1/items/all", 200, "all"},
      {"GET", "/v1/items/1", 200, "get(1)"},
      {"GET", "/v1/items/+1", 200, "get(+1)"},
      {"GET", "/v1/items/01", 200, "get(01)"},
      {"GET", "/v1/items/-5/", 200, "get(-5)"},
      {"PUT", "/v1/items/99", 200, "put(99)"},
      {"DELETE", "/v1/items/1", 200, "del(1)"},
      {"POST", "/v1/items/new", 200, "new"},
      {"GET", "/v1/items/%31", 404, "Cannot GET /v1/items/%31"},
      {"GET", "/v1/items/abc", 404, "Cannot GET /v1/items/abc"},
      {"GET", "/v1/items/99999999999999999999", 404, "Cannot GET /v1/items/99999999999999999999"},
      {"GET", "/v1/items/1/2", 404, "Cannot GET /v1/items/1/2"},
      {"GET", "/v1/items", 404, "Cannot GET /v1/items"},
      {"GET", "/<x>", 404, "Cannot GET /&lt;x&gt;"},
      {"get", "/v1/items/all", 400, "Invalid http method"},
      {"BREW", "/", 400, "Invalid http method"},
  };
  for (const Case& c : cases) {
    Dispatched d = dispatch(routesApp(), c.method, c.path);
    EXPECT_EQ(d.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(d.status == 200 ? d.hit : d.body, c.hit) << c.method << " " << c.path;
  }
}

TEST(Router, ParameterKeepsTheClientsLetterCase) {
  App app;
  app.get("/users/:name", named("user"));
  RequestContext ctx(app);
  ctx.request().method = "GET";
  ctx.request().path = "/USERS/MiXed";
  app.dispatch(ctx);
  // Literal segments match without regard to case and so does the parameter's name, but its value
  // is cut from the path as the client sent it.
  EXPECT_EQ(ctx.param("NAME"), "MiXed");
}

TEST(Router, MethodNotAllowedListsOtherMethodsInKnownOrder) {
  // A path that matches under other methods gives 405 instead of 404. HEAD is listed wherever GET
  // is. "/v1/items/new" allows POST alone, because "new" is no integer and the ":id<int>" routes
  // do not match it.
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"PATCH", "/v1/items/1", "GET, HEAD, PUT, DELETE"},
      {"GET", "/v1/items/new", "POST"},
      {"POST", "/v1/items/all", "GET, HEAD"},
  };
  for (const Case& c : cases) {
    Dispatched d = dispatch(routesApp(), c.method, c.path);
    EXPECT_EQ(d.status, 405) << c.path;
    EXPECT_EQ(d.body, "Method Not Allowed");
    EXPECT_EQ(d.allow, c.allow) << c.method << " " << c.path;
  }
}

TEST(Router, StagesRunInRegistrationOrderAroundTheRoute) {
  App app;
  app.use(named("a"));
  app.use("/dbg/monitor", named("monitor"));
  // This stage would add ",after" once everything below it had returned; the expected "a" shows
  // that it was never entered.
  app.use([](RequestContext& ctx) -> http::Task {
    http::Error e = co_await ctx.next();
    ctx.setLocal("hit", std::string(ctx.local("hit")) + ",after");
    co_return e;
  });
  app.get("/x", named("x"));
  EXPECT_EQ(dispatch(app, "GET", "/x").hit, "a");  // a does not call next
}

TEST(Router, NextWalksStagesThenRouteAndPrefixHasNoSegmentBoundary) {
  App app;
  // Unlike named(), these stages pass control on with next(). They write ">" after their name and
  // named() puts a comma before its own, so stage a followed by route x leaves "a>,x".
  auto through = [](std::string name) {
    return [name](RequestContext& ctx) {
      ctx.setLocal("hit", std::string(ctx.local("hit")) + name + ">");
      return ctx.next();
    };
  };
  app.use(through("a"));
  app.use("/dbg/monitor", through("m"));
  app.get("/x", named("x"));
  app.get("/dbg/monitorx", named("mx"));
  EXPECT_EQ(dispatch(app, "GET", "/x").hit, "a>,x");
  // "/dbg/monitorx" begins with the text "/dbg/monitor", so the stage runs although the segment is
  // a different one.
  EXPECT_EQ(dispatch(app, "GET", "/dbg/monitorx").hit, "a>m>,mx");
  // Stage prefixes match without regard to case or a trailing slash. The stage runs here, but no
  // route follows, so the answer is still 404.
  EXPECT_EQ(dispatch(app, "GET", "/DBG/MONITOR/").status, 404);
  EXPECT_EQ(dispatch(app, "GET", "/DBG/MONITOR/").hit, "a>m>");
}

TEST(Router, HandlerErrorsBecomeTheDefaultErrorResponse) {
  App app;
  app.get("/teapot", [](RequestContext&) { return http::httpError(418, "short and stout"); });
  // Wrapping puts "outer: " before the text, yet the HttpError inside is still found and gives the
  // status 409. An error without one, like "boom", becomes 500.
  app.get("/plain", [](RequestContext&) { return http::wrapError("outer", http::httpError(409, "inner")); });
  app.get("/other", [](RequestContext&) { return http::makeError("boom"); });
  RequestContext ctx(app);
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {{"/teapot", 418, "short and stout"}, {"/plain", 409, "outer: inner"}, {"/other", 500, "boom"}};
  for (const Case& c : cases) {
    // All cases share one context; reset() keeps the status and body of one case out of the next.
    ctx.reset();
    ctx.request().method = "GET";
    ctx.request().path = c.path;
    app.dispatch(ctx);
    EXPECT_EQ(ctx.status(), c.status);
    EXPECT_EQ(ctx.responseBody(), c.body);
    EXPECT_EQ(ctx.responseHeader("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(Router, AnUnrecoveredPanicIsAnsweredAsAnError) {
  App app;
  // The exception does not leave dispatch: its what() text becomes the body, with status 500.
  app.use([](RequestContext&) -> http::Error { throw std::out_of_range("vector::at"); });
  RequestContext ctx(app);
  ctx.request().method = "GET";
  ctx.request().path = "/";
  app.dispatch(ctx);
  EXPECT_EQ(ctx.status(), 500);
  EXPECT_EQ(ctx.responseBody(), "vector::at");
}

TEST(Router, AMissKeptByAStageKeepsItsTextThroughLaterMisses) {
  App app;
  app.add("POST", "/only-post", [](RequestContext&) { return http::Error(); });
  // A stage that keeps every error from below, as a log or a replay store might.
  std::vector<http::Error> kept;
  app.use([&kept](RequestContext& ctx) -> http::Task {
    http::Error e = co_await ctx.next();
    kept.push_back(e);
    co_return e;
  });
  RequestContext ctx(app);
  // The lengths differ on purpose of the check: a short miss follows a long one, so text left over
  // or overwritten in a reused error would show. "/only-post" exists for POST alone and gives the
  // 405 at index 1.
  const char* paths[] = {"/first-missing-path", "/only-post", "/a-second-missing-path-longer", "/x"};
  std::vector<std::string> bodies;
  for (const char* path : paths) {
    ctx.reset();
    ctx.request().method = "GET";
    ctx.request().path = path;
    app.dispatch(ctx);
    bodies.push_back(ctx.responseBody());
  }
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(bodies[0], "Cannot GET /first-missing-path");
  EXPECT_EQ(bodies[1], "Method Not Allowed");
  EXPECT_EQ(bodies[3], "Cannot GET /x");
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Compared only after all four requests, so each kept error has lived through the misses that
    // came after it.
    EXPECT_EQ(kept[i].text(), bodies[i]);
    EXPECT_EQ(kept[i].find<http::HttpError>()->code(), i == 1 ? 405 : 404);
  }
  // Once nothing else holds it, a later miss still answers with its own text.
  kept.clear();
  ctx.reset();
  ctx.request().method = "DELETE";
  ctx.request().path = "/<gone>";
  app.dispatch(ctx);
  EXPECT_EQ(ctx.status(), 404);
  EXPECT_EQ(ctx.responseBody(), "Cannot DELETE /&lt;gone&gt;");
}

TEST(Router, HandlerCountCountsGetTwice) {
  // Five routes are registered; the two GET routes count twice, as they also serve HEAD: 1 + 2 + 2
  // + 1 + 1 = 7.
  EXPECT_EQ(routesApp().handlerCount(), 7u);
}

TEST(RequestContext, ParamIntParsesOrExplains) {
  App app;
  app.get("/n/:v", [](RequestContext& ctx) {
    std::int64_t v = 0;
    // The conversion error is returned as it is; it carries no HTTP status, so the client gets 500
    // with the explanation as body.
    if (http::Error e = ctx.paramInt("v", v)) return e;
    ctx.sendText(std::to_string(v));
    return http::Error();
  });
  EXPECT_EQ(dispatch(app, "GET", "/n/+42").body, "42");
  EXPECT_EQ(dispatch(app, "GET", "/n/-7").body, "-7");
  Dispatched bad = dispatch(app, "GET", "/n/x1");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.starts_with("failed to convert: ")) << bad.body;
}

TEST(RequestContext, SendStatusFillsAnEmptyBodyOnly) {
  App app;
  RequestContext ctx(app);
  ctx.sendStatus(404);
  EXPECT_EQ(ctx.responseBody(), "Not Found");
  // sendText replaces the body that sendStatus filled in; the next sendStatus finds a body and
  // leaves it alone.
  ctx.sendText("kept");
  ctx.sendStatus(500);
  EXPECT_EQ(ctx.responseBody(), "kept");
  ctx.reset();
  // 299 has no text of its own, so the body stays empty even after a reset.
  ctx.sendStatus(299);
  EXPECT_EQ(ctx.responseBody(), "");
}

}  // namespace
