/*
 * Checks that whatever a handler or stage throws becomes an error value and then an ordinary
 * answer. One set of throwing routes and one table of expected answers serve both the in-process
 * chain and a persistent in-memory connection. Stages run in the order they are added, so a stage
 * placed before the recovery stage sees what that stage returns.
 */
#include "stages/recover.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "support/chain_harness.h"
#include "support/raw_client.h"
#include "support/chain_client.h"
#include "support/test_server.h"

namespace {

using testing_support::ChainClient;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;

// The wording of this exception differs between standard libraries, so it is taken from the same
// call the "/at" route makes: index 5 of an empty vector. Both must keep the same index.
std::string outOfRangeText() {
  try {
    std::vector<int> empty;
    (void)empty.at(5);
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return {};
}

// Routes that panic in every way a handler can.
void addPanickingRoutes(http::App& app) {
  app.get("/text", [](http::RequestContext&) -> http::Error { throw std::string("boom"); });
  app.get("/chars", [](http::RequestContext&) -> http::Error { throw "boom"; });
  app.get("/exception",
          [](http::RequestContext&) -> http::Error { throw std::runtime_error("boom"); });
  app.get("/int", [](http::RequestContext&) -> http::Error { throw 42; });
  // A thrown bool is not caught by a handler for int, since catch clauses make no arithmetic
  // conversions. It needs its own case to read "true" rather than "1".
  app.get("/bool", [](http::RequestContext&) -> http::Error { throw true; });
  // Throws what httpError returns, while the next route throws an HttpError object itself; both
  // must keep status 404.
  app.get("/http-error",
          [](http::RequestContext&) -> http::Error { throw http::httpError(404, "gone"); });
  app.get("/http-error-value",
          [](http::RequestContext&) -> http::Error { throw http::HttpError(404, "gone"); });
  // at() throws before makeError is reached, so the panic comes from library code inside the
  // handler.
  app.get("/at", [](http::RequestContext&) -> http::Error {
    std::vector<int> empty;
    return http::makeError(std::to_string(empty.at(5)));
  });
  // Returns its error without throwing, to show that the recovery stage passes ordinary errors
  // through unchanged.
  app.get("/returns", [](http::RequestContext&) { return http::httpError(409, "conflict"); });
  app.get("/fine", [](http::RequestContext& ctx) {
    ctx.sendText("fine");
    return http::Error();
  });
}

struct Case {
  const char* target;
  int status;
  std::string body;
};

const std::vector<Case> kCases = {
    {"/text", 500, "boom"},
    {"/chars", 500, "boom"},
    {"/exception", 500, "boom"},
    {"/int", 500, "42"},
    {"/bool", 500, "true"},
    {"/http-error", 404, "gone"},
    {"/http-error-value", 404, "gone"},
    {"/at", 500, outOfRangeText()},
    {"/returns", 409, "conflict"},
    {"/fine", 200, "fine"},
};

TEST(Recover, PanicsBecomeErrorResults) {
  http::App app;
  http::Error seen;
  // Must be added before recover() to observe its result. Returning seen hands the error on, so
  // the client still gets the matching answer.
  app.use([&seen](http::RequestContext& ctx) -> http::Task {
    seen = co_await ctx.next();
    co_return seen;
  });
  app.use(stages::recover());
  addPanickingRoutes(app);
  for (const Case& c : kCases) {
    testing_support::ChainResponse r = testing_support::runChain(app, {"GET", c.target});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(seen.text(), c.status == 200 ? "" : c.body)
        << "the stage in front sees the error: " << c.target;
  }
}

TEST(Recover, KeepsTheThrownErrorItself) {
  http::App app;
  http::Error thrown = http::wrapError("outer", http::httpError(418, "teapot"));
  http::Error seen;
  app.use([&seen](http::RequestContext& ctx) -> http::Task {
    seen = co_await ctx.next();
    co_return http::Error();
  });
  app.use(stages::recover());
  app.get("/x", [&thrown](http::RequestContext&) -> http::Error { throw thrown; });
  testing_support::runChain(app, {"GET", "/x"});
  // Compares the pointers, not the texts: a new error with the same message would fail, and so
  // would one stripped of its "outer" wrapping.
  EXPECT_EQ(seen.get(), thrown.get());
}

// Panics behind the recovery stage and panics in a stage in front of it: both
// are answered, and the connection goes on serving.
TEST(Recover, ConnectionSurvivesPanicsInsideAndOutsideTheStage) {
  testing_support::ChainServer server([](http::App& app) {
    app.use([](http::RequestContext& ctx) -> http::Task {
      // This stage is a plain function, not a coroutine, so the exception leaves the call itself
      // instead of travelling through a Task. It is thrown before next(), so "/front" needs no
      // route.
      if (ctx.path() == "/front") throw std::runtime_error("front stage");
      return ctx.next();
    });
    app.use(stages::recover());
    addPanickingRoutes(app);
  });
  ChainClient client(server);
  std::vector<Case> cases = kCases;
  cases.push_back({"/front", 500, "front stage"});
  for (const Case& c : cases) {
    RawResponse r = client.roundTrip(request("GET", c.target));
    EXPECT_EQ(r.status, c.status) << c.target << "\n" << r.raw;
    EXPECT_EQ(r.body, c.body) << c.target;
    // Uses the same client without reconnecting. Had the panic closed the connection, nothing more
    // would be sent and the status would read 0.
    RawResponse after = client.roundTrip(request("GET", "/fine"));
    EXPECT_EQ(after.status, 200) << "after " << c.target;
    EXPECT_EQ(after.body, "fine");
  }
}

}  // namespace
