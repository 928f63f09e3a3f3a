/*
 * Sends raw requests through an app that has only the CORS stage and two routes, and compares
 * status, body and CORS fields with a table. The parameterized test starts a new server for each
 * row and demands that any CORS field the row does not list is absent. A separate test places a
 * counting stage behind the CORS stage to show that a preflight is answered without going further
 * down the chain.
 */
#include "stages/cors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <ostream>

#include "support/raw_client.h"
#include "support/chain_client.h"
#include "support/test_server.h"

namespace {

using testing_support::ChainClient;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;

// This is the value of one single field, compared as text, so the order of the three names
// matters.
constexpr const char* kPreflightVary =
    "Access-Control-Request-Method, Access-Control-Request-Headers, Origin";

// One row of the table: the complete bytes to send and what must come back.
struct Case {
  const char* name;
  std::string request;
  int status;
  // Expected value per field; nullopt: the field must be absent.
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;
  std::string body;
};

// Test names and failure messages show the case by name.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The test looks up just these names. A field that a case lists under a name missing here, or
// spelled differently, would go unchecked.
const std::vector<std::string> kAllCorsFields = {"Vary",
                                                 "Access-Control-Allow-Origin",
                                                 "Access-Control-Allow-Methods",
                                                 "Access-Control-Allow-Headers",
                                                 "Access-Control-Allow-Credentials",
                                                 "Access-Control-Expose-Headers",
                                                 "Access-Control-Max-Age"};

class Cors : public ::testing::TestWithParam<Case> {};

TEST_P(Cors, Answers) {
  testing_support::ChainServer server([](http::App& app) {
    app.use(stages::cors());
    // No route takes OPTIONS, so an OPTIONS request that the stage lets through ends in 405.
    for (const char* method : {"GET", "POST"}) {
      app.add(method, "/ok", [](http::RequestContext& ctx) {
        ctx.sendText("route");
        return http::Error();
      });
    }
  });
  ChainClient client(server);
  const Case& c = GetParam();
  RawResponse r = client.roundTrip(c.request);
  ASSERT_EQ(r.status, c.status) << r.raw;
  EXPECT_EQ(r.body, c.body);
  for (const std::string& name : kAllCorsFields) {
    // Stays empty both for a field the case leaves out and for one it lists as nullopt; either way
    // the field must be absent.
    std::optional<std::string> expected;
    for (const auto& [n, v] : c.fields) {
      if (n == name) expected = v;
    }
    if (expected) {
      // Compares all values of the name, so a field sent twice fails even if both values are
      // right.
      EXPECT_EQ(r.all(name), std::vector<std::string>{*expected}) << name << "\n" << r.raw;
    } else {
      EXPECT_FALSE(r.has(name)) << name << "\n" << r.raw;
    }
  }
  // A 204 has no body, so neither a type nor a length may be announced.
  if (c.status == 204) {
    EXPECT_FALSE(r.has("Content-Type")) << r.raw;
    EXPECT_FALSE(r.has("Content-Length")) << r.raw;
  }
}

// A preflight is an OPTIONS request with a non-empty Origin and an Access-Control-Request-Method.
// It gets 204 even for an unknown path and for TRACE, which the allowed list does not contain.
// With Origin alone, OPTIONS goes on to the router and only gains Vary: Origin; without Origin the
// stage adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Requests, Cors,
    ::testing::Values(
        Case{"GetWithoutOrigin", request("GET", "/ok"), 200, {}, "route"},
        Case{"GetWithOrigin",
             request("GET", "/ok", {{"Origin", "https://a.example"}}),
             200,
             {{"Access-Control-Allow-Origin", "*"}},
             "route"},
        Case{"PostEchoesRequestHeaders",
             request("POST", "/ok",
                     {{"Origin", "https://a.example"}, {"Access-Control-Request-Headers", "x-a"}}),
             200,
             {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Headers", "x-a"}},
             "route"},
        Case{"Preflight",
             request("OPTIONS", "/ok",
                     {{"Origin", "https://a.example"},
                      {"Access-Control-Request-Method", "PUT"},
                      {"Access-Control-Request-Headers", "content-type, x-idempotency-key"}}),
             204,
             {{"Vary", kPreflightVary},
              {"Access-Control-Allow-Origin", "*"},
              {"Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH"},
              {"Access-Control-Allow-Headers", "content-type, x-idempotency-key"}},
             ""},
        Case{"PreflightForAnyPathAndMethod",
             request("OPTIONS", "/no/such/path",
                     {{"origin", "null"}, {"access-control-request-method", "TRACE"}}),
             204,
             {{"Vary", kPreflightVary},
              {"Access-Control-Allow-Origin", "*"},
              {"Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH"}},
             ""},
        Case{"PlainOptionsWithOrigin",
             request("OPTIONS", "/ok", {{"Origin", "https://a.example"}}),
             405,
             {{"Vary", "Origin"}},
             "Method Not Allowed"},
        Case{"OptionsWithoutOrigin",
             request("OPTIONS", "/ok", {{"Access-Control-Request-Method", "PUT"}}),
             405,
             {},
             "Method Not Allowed"},
        Case{"EmptyOriginIsNoOrigin", request("GET", "/ok", {{"Origin", ""}}), 200, {}, "route"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cors, PreflightDoesNotRunTheRestOfTheChain) {
  // Atomic because the server's side increments it while the test reads it, and declared before
  // the server so that it outlives the stage that refers to it.
  std::atomic<int> behind{0};
  testing_support::ChainServer server([&behind](http::App& app) {
    app.use(stages::cors());
    app.use([&behind](http::RequestContext& ctx) {
      ++behind;
      return ctx.next();
    });
  });
  ChainClient client(server);
  RawResponse r = client.roundTrip(
      request("OPTIONS", "/x",
              {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "GET"}}));
  EXPECT_EQ(r.status, 204);
  // The app has no route for /x, so the 204 can only come from the stage, and a zero count shows
  // it did not call on.
  EXPECT_EQ(behind, 0);
}

}  // namespace
