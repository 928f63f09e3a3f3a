#include "http/request_context.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "http/app.h"

namespace {

// A context always has a route table to walk: there is no way to make one without.
static_assert(!std::is_default_constructible_v<http::RequestContext>);
static_assert(!std::is_constructible_v<http::RequestContext, std::nullptr_t>);
static_assert(!std::is_copy_constructible_v<http::RequestContext>);
// It keeps its table and error handler by reference, so no temporary may supply them.
static_assert(!std::is_constructible_v<http::RequestContext, http::App&&>);
static_assert(!std::is_constructible_v<http::RequestContext, const http::Router&, http::ErrorHandler&&>);

TEST(RequestContext, RunsAndContinuesInTheRouterItWasMadeFor) {
  http::App first;
  http::App second;
  first.use([](http::RequestContext& ctx) {
    ctx.set("X-Stage", "first");
    return ctx.next();
  });
  first.get("/x", [](http::RequestContext& ctx) {
    ctx.sendText("from first");
    return http::Error();
  });
  second.get("/x", [](http::RequestContext& ctx) {
    ctx.sendText("from second");
    return http::Error();
  });
  http::RequestContext ctx(first);
  ctx.request().method = "GET";
  ctx.request().path = "/X/";
  EXPECT_FALSE(ctx.run().take());
  EXPECT_EQ(ctx.responseHeader("X-Stage"), "first");
  EXPECT_EQ(ctx.responseBody(), "from first");
  // After the last entry, next() gives the routing layer's answer, not a crash.
  http::Error rest = ctx.next().take();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest.text(), "Cannot GET /X/");
}

TEST(RequestContext, AnUnknownMethodRunsNoEntry) {
  http::App app;
  bool ran = false;
  app.use([&ran](http::RequestContext& ctx) {
    ran = true;
    return ctx.next();
  });
  http::RequestContext ctx(app);
  ctx.request().method = "get";
  ctx.request().path = "/";
  http::Error e = ctx.run().take();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Invalid http method");
  EXPECT_FALSE(ran);
}

}  // namespace
