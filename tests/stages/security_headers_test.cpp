/*
 * Runs a small application with the security and CORS stages over an in-memory connection and
 * checks the headers of its answers. Each case sends one ready-made request, covering success,
 * errors, a preflight and a client that claims HTTPS. The received headers are filtered down to
 * the known names and compared as a list, so a missing, repeated, reordered or changed field fails
 * the test.
 */
#include "stages/security_headers.h"

#include <gtest/gtest.h>

#include <ostream>

#include "stages/cors.h"
#include "support/raw_client.h"
#include "support/chain_client.h"
#include "support/test_server.h"

namespace {

using testing_support::ChainClient;
using testing_support::RawClient;
using testing_support::RawResponse;

// As the client sees them: canonical names, in the order they are set.
const std::vector<std::pair<std::string, std::string>> kFields = {
    {"X-Xss-Protection", "0"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"Cross-Origin-Embedder-Policy", "require-corp"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Origin-Agent-Cluster", "?1"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Dns-Prefetch-Control", "off"},
    {"X-Download-Options", "noopen"},
    {"X-Permitted-Cross-Domain-Policies", "none"},
};

// Holds the complete request bytes, so that a case can choose its own method and headers.
struct Case {
  const char* name;
  std::string request;
  int status;
};

// Test names and failure messages show the case by name.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class SecurityHeaders : public ::testing::TestWithParam<Case> {};

TEST_P(SecurityHeaders, EveryAnswerCarriesTheElevenFieldsInOrder) {
  testing_support::ChainServer server([](http::App& app) {
    app.use(stages::securityHeaders());
    // Comes after the security stage because it answers a preflight itself with 204; in the
    // opposite order that answer would leave without the security fields.
    app.use(stages::cors());
    app.get("/ok", [](http::RequestContext& ctx) {
      ctx.sendText("fine");
      return http::Error();
    });
    app.get("/fails", [](http::RequestContext&) { return http::makeError("broken"); });
  });
  ChainClient client(server);
  RawResponse r = client.roundTrip(GetParam().request);
  // Stops here on a wrong status, since the headers of some other answer would prove nothing about
  // this case.
  ASSERT_EQ(r.status, GetParam().status) << r.raw;
  std::vector<std::pair<std::string, std::string>> security;
  for (const auto& h : r.headers) {
    for (const auto& f : kFields) {
      // Names are compared exactly, so a different letter case also counts as missing. Matches are
      // collected in the order of arrival, not in the order of kFields, which is what lets the
      // comparison below check the order.
      if (h.first == f.first) security.push_back(h);
    }
  }
  EXPECT_EQ(security, kFields) << r.raw;
  // These must be missing in all cases, including the one whose forwarding headers claim HTTPS:
  // such a claim must not switch on Strict-Transport-Security.
  for (const char* absent : {"Strict-Transport-Security", "Content-Security-Policy",
                             "Content-Security-Policy-Report-Only", "Permissions-Policy"}) {
    EXPECT_FALSE(r.has(absent)) << absent;
  }
}

using testing_support::request;
INSTANTIATE_TEST_SUITE_P(Answers, SecurityHeaders,
                         ::testing::Values(Case{"Route", request("GET", "/ok"), 200},
                                           Case{"NotFound", request("GET", "/nowhere"), 404},
                                           Case{"FailingHandler", request("GET", "/fails"), 500},
                                           Case{"Preflight",
                                                request("OPTIONS", "/ok",
                                                        {{"Origin", "https://a.example"},
                                                         {"Access-Control-Request-Method", "GET"}}),
                                                204},
                                           Case{"ClaimsHttps",
                                                request("GET", "/ok",
                                                        {{"X-Forwarded-Proto", "https"},
                                                         {"X-Forwarded-Ssl", "on"},
                                                         {"Forwarded", "proto=https"}}),
                                                200}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
