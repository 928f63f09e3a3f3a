/*
 * Runs the AddPaginationParams stage in a small app and checks the answer it leaves behind.
 * Handlers report pagination by returning special errors; the stage turns these signals into X-
 * headers and a success, and lets other errors pass. Each case supplies a handler, a method and
 * the expected answer, and one test body runs them all. An outer middleware records the error that
 * remains after the stage, so the test sees both the response and the chain's result.
 */
#include "stages/pagination/pagination.h"

#include <gtest/gtest.h>

#include <ostream>

#include "stages/skip.h"
#include "support/chain_harness.h"
#include "utils/pagination/pagination.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using utils::pagination::KeysetPaginationError;
using utils::pagination::OffsetPaginationError;

struct Case {
  const char* name;
  // Runs after the route has set its status and body; what it returns is what the stage gets to
  // see.
  std::function<http::Error(http::RequestContext&)> handler;
  std::string method;
  int status;
  std::string body;
  Headers headers;  // every X- header of the answer, in order
};

// Test names and failure messages show the case by name.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Has the same name as the stage under test, so the stage is written with its namespace below.
class AddPaginationParams : public ::testing::TestWithParam<Case> {};

TEST_P(AddPaginationParams, Headers) {
  const Case& c = GetParam();
  http::App app;
  // Starts as an error, so a success case fails if the recording middleware never runs.
  http::Error seen = http::makeError("not run");
  // Registered first and therefore outermost: co_await ctx.next() returns only after the stage has
  // handled the handler's error.
  app.use([&seen](http::RequestContext& ctx) -> http::Task {
    seen = co_await ctx.next();
    co_return seen;
  });
  // Requests other than GET bypass the stage, so a signal raised for HEAD stays an error and ends
  // as status 500.
  app.use(stages::skip([](const http::RequestContext& ctx) { return ctx.method() != "GET"; },
                       stages::AddPaginationParams));
  app.get("/page", [&c](http::RequestContext& ctx) {
    // Status and body are set before the handler returns its signal, so the test can tell that
    // turning a signal into success keeps both.
    ctx.setStatus(206);
    ctx.sendText("page body");
    return c.handler(ctx);
  });
  testing_support::ChainResponse r = testing_support::runChain(app, {c.method, "/page"});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  // Only X- headers are compared, since the app may add others. Their order counts too, because
  // both sides are vectors.
  Headers pagination;
  for (const auto& h : r.headers) {
    if (h.first.starts_with("X-")) pagination.push_back(h);
  }
  EXPECT_EQ(pagination, c.headers);
  // An error must be left exactly when the status is 400 or above.
  EXPECT_EQ(static_cast<bool>(seen), c.status >= 400)
      << "only signals become success: " << seen.text();
}

http::Error offset(std::int64_t page, std::int64_t pages, std::int64_t next, std::int64_t last) {
  return http::makeErrorOf<OffsetPaginationError>(page, pages, next, last);
}
// The arguments run key, next, previous, while the headers come out as key, previous, next.
// Distinct numbers in the cases reveal a swap.
http::Error keyset(std::int64_t key, std::int64_t next, std::int64_t previous) {
  return http::makeErrorOf<KeysetPaginationError>(key, next, previous);
}

// Expected for offset(2, 5, 3, 5), whether the signal is returned plain, wrapped or with X-Page
// already set to the same value.
const Headers kOffset2535 = {
    {"X-Page", "2"}, {"X-Pages", "5"}, {"X-Next-Page", "3"}, {"X-Last-Page", "5"}};

INSTANTIATE_TEST_SUITE_P(
    Signals, AddPaginationParams,
    ::testing::Values(Case{"Success",
                           [](http::RequestContext&) { return http::Error(); },
                           "GET",
                           206,
                           "page body",
                           {}},
                      Case{"Offset", [](http::RequestContext&) { return offset(2, 5, 3, 5); },
                           "GET", 206, "page body", kOffset2535},
                      Case{"KeysetOrderIsKeyPreviousNext",
                           [](http::RequestContext&) { return keyset(10, 11, 9); },
                           "GET",
                           206,
                           "page body",
                           {{"X-Key", "10"}, {"X-Previous-Key", "9"}, {"X-Next-Key", "11"}}},
                      Case{"Negative",
                           [](http::RequestContext&) {
                             // The smallest 64-bit value is written as a subtraction because
                             // 9223372036854775808 alone does not fit the signed type. It checks
                             // that the extreme is printed in full.
                             return offset(-1, 0, -1, -9223372036854775807 - 1);
                           },
                           "GET",
                           206,
                           "page body",
                           {{"X-Page", "-1"},
                            {"X-Pages", "0"},
                            {"X-Next-Page", "-1"},
                            {"X-Last-Page", "-9223372036854775808"}}},
                      Case{"NegativeKeys",
                           [](http::RequestContext&) { return keyset(-1, -2, -3); },
                           "GET",
                           206,
                           "page body",
                           {{"X-Key", "-1"}, {"X-Previous-Key", "-3"}, {"X-Next-Key", "-2"}}},
                      Case{"WrappedSignal",
                           [](http::RequestContext&) {
                             // The signal lies two wrappers deep, so the stage has to search the
                             // whole error chain and not just the outermost error.
                             return http::wrapError("outer",
                                                    http::wrapError("inner", offset(2, 5, 3, 5)));
                           },
                           "GET", 206, "page body", kOffset2535},
                      Case{"PresetSameValueStaysSingle",
                           [](http::RequestContext& ctx) {
                             // The value is already present, so adding "2" again must not turn the
                             // header into "2, 2".
                             ctx.set("X-Page", "2");
                             return offset(2, 5, 3, 5);
                           },
                           "GET", 206, "page body", kOffset2535},
                      Case{"PresetOtherValueBecomesAList",
                           [](http::RequestContext& ctx) {
                             // A different value is kept and the new one appended, giving "7, 10"
                             // in a single header.
                             ctx.set("X-Key", "7");
                             return keyset(10, 11, 9);
                           },
                           "GET",
                           206,
                           "page body",
                           {{"X-Key", "7, 10"}, {"X-Previous-Key", "9"}, {"X-Next-Key", "11"}}},
                      Case{"OrdinaryErrorPasses",
                           [](http::RequestContext&) { return http::httpError(409, "conflict"); },
                           "GET",
                           409,
                           "conflict",
                           {}},
                      Case{"HeadIsSkipped",
                           [](http::RequestContext&) { return offset(2, 5, 3, 5); },
                           "HEAD",
                           500,
                           "Not an error, just for offsetbased pagination.",
                           {}},
                      Case{"HeadKeyset",
                           [](http::RequestContext&) { return keyset(10, 11, 9); },
                           "HEAD",
                           500,
                           "Not an error, just for Keysetbased pagination.",
                           {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
