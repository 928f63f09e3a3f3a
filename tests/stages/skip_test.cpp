/*
 * Checks that stages::skip bypasses the stage it wraps when its predicate is true, and that the
 * chain goes on either way. Counters record whether the wrapped stage and the handler ran for each
 * method.
 */
#include "stages/skip.h"

#include <gtest/gtest.h>

#include <ostream>

#include "support/chain_harness.h"

namespace {

// The method is also used as the test name.
struct SkipCase {
  const char* method;
  bool stageRuns;
};

// Test names and failure messages show the case by name.
void PrintTo(const SkipCase& c, std::ostream* os) {
  *os << c.method;
}

class Skip : public ::testing::TestWithParam<SkipCase> {};

// The predicate of the pagination position: everything but GET skips.
TEST_P(Skip, RunsTheStageOnlyWhereThePredicateIsFalse) {
  http::App app;
  int stageRuns = 0;
  int handlerRuns = 0;
  app.use(stages::skip([](const http::RequestContext& ctx) { return ctx.method() != "GET"; },
                       [&stageRuns](http::RequestContext& ctx) {
                         ++stageRuns;
                         // Leaves a visible mark on the response, so the header check confirms the
                         // counter from the client's side.
                         ctx.set("X-Stage", "ran");
                         return ctx.next();
                       }));
  app.add(GetParam().method, "/x", [&handlerRuns](http::RequestContext&) {
    ++handlerRuns;
    // Fails on purpose: the 500 and its text can reach the answer only if the result of the
    // handler is handed back through skip, which a plain success would not show.
    return http::makeError("from the handler");
  });
  testing_support::ChainResponse r = testing_support::runChain(app, {GetParam().method, "/x"});
  EXPECT_EQ(stageRuns, GetParam().stageRuns ? 1 : 0);
  EXPECT_EQ(r.has("X-Stage"), GetParam().stageRuns);
  EXPECT_EQ(handlerRuns, 1) << "next runs either way";
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "from the handler") << "the result of next comes back";
}

// HEAD is listed because it is often treated like GET, but the predicate compares the method
// exactly, so the stage is skipped.
INSTANTIATE_TEST_SUITE_P(Methods, Skip,
                         ::testing::Values(SkipCase{"GET", true}, SkipCase{"HEAD", false},
                                           SkipCase{"POST", false}, SkipCase{"PUT", false},
                                           SkipCase{"DELETE", false}, SkipCase{"OPTIONS", false}),
                         [](const auto& info) { return std::string(info.param.method); });

}  // namespace
