// The whole production chain over HTTP, with test-only routes added behind it.
#include "main/middlewares.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "support/chain_harness.h"
#include "support/raw_client.h"
#include "support/test_server.h"
#include "utils/pagination/pagination.h"

namespace {

using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;

// The wording of this exception belongs to the standard library in use, so it is taken at run time
// from the same call as in the route below, not written down as a literal.
std::string outOfRangeText() {
  try {
    std::vector<int> empty;
    (void)empty.at(3);
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return {};
}

// The service is built first and the routes come after it, so requests to them run through the
// same middlewares as the service's own.
void buildTestApp(http::App& app) {
  testing_support::buildServiceApp(app);
  app.get("/test/paged", [](http::RequestContext& ctx) {
    // The handler both writes a body and returns an error value. On GET this value is only a
    // signal that adds headers, and the body has to survive it.
    ctx.sendText("page");
    return http::makeErrorOf<utils::pagination::OffsetPaginationError>(2, 5, 3, 5);
  });
  app.get("/test/panic/text",
          [](http::RequestContext&) -> http::Error { throw std::string("boom"); });
  app.get("/test/panic/int", [](http::RequestContext&) -> http::Error { throw 42; });
  // A thrown http error keeps its own status and text, here 404. The other thrown types have no
  // status and end up as 500.
  app.get("/test/panic/gone",
          [](http::RequestContext&) -> http::Error { throw http::httpError(404, "gone"); });
  app.get("/test/panic/at", [](http::RequestContext&) -> http::Error {
    std::vector<int> empty;
    // The call to at() throws before there is a value to convert; to_string only gives the line a
    // proper type.
    return http::makeError(std::to_string(empty.at(3)));
  });
}

// One access-log line: time | status | latency | ip | method | path | error.
struct LogLine {
  std::string status, method, path, error;
};

// The lines of the access log; anything else on standard output is left out.
std::vector<LogLine> parseLog(const std::string& text) {
  std::vector<LogLine> lines;
  for (const std::string& line : testing_support::splitLines(text)) {
    std::vector<std::string> f = testing_support::splitFields(line, " | ");
    // A log line has seven fields, starts with an eight-character time such as 12:34:56, and names
    // the loopback address. The size checks come first, so no index reaches past the end of a
    // field or the list.
    if (f.size() != 7 || f[0].size() != 8 || f[0][2] != ':' || f[3] != "127.0.0.1") continue;
    // The status is padded with blanks on the left, which are dropped so that it compares equal to
    // "404".
    std::string status = f[1].substr(f[1].find_first_not_of(' '));
    lines.push_back({status, f[4], f[5], f[6]});
  }
  return lines;
}

// Serves the test app with standard output captured from before the chain is
// built, so the access log writes without colours into the capture.
class Chain : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration and destroyed in reverse. The capture must
  // stay first, and the client must follow the server, whose port it needs.
  testing_support::StdoutCapture capture_;
  testing_support::TestServer server_{buildTestApp};
  RawClient client_{server_.port()};
};

TEST(RegisterMiddlewares, TheServiceCountsSeventeenHandlers) {
  http::App app;
  testing_support::buildServiceApp(app);
  // Counted on the service alone, without the test routes. The number has to be adapted whenever
  // the service gains or loses a handler.
  EXPECT_EQ(app.handlerCount(), 17u);
}

TEST_F(Chain, NotFoundPassesEveryStageAndIsLogged) {
  RawResponse r = client_.roundTrip(request("GET", "/nowhere"));
  // The capture is ended once the answer is in and before anything is checked, so the log holds
  // just the requests made up to here.
  std::vector<LogLine> log = parseLog(capture_.finish());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Cannot GET /nowhere");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Request-Id").size(), 36u);
  EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, "404");
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/nowhere");
  EXPECT_EQ(log[0].error, "Cannot GET /nowhere");
}

TEST_F(Chain, OtherMethodGives405AndIsLogged) {
  // The path exists, but not for PATCH, which is why the answer is 405 and not 404.
  RawResponse r = client_.roundTrip(request("PATCH", "/v1/ansprechpartner/all"));
  std::vector<LogLine> log = parseLog(capture_.finish());
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, "405");
  EXPECT_EQ(log[0].error, "Method Not Allowed");
}

TEST_F(Chain, PreflightIsAnsweredAtCorsAndLeavesNoLine) {
  RawResponse preflight = client_.roundTrip(
      request("OPTIONS", "/v1/ansprechpartner/all",
              {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "GET"}}));
  // This ordinary request is the control: its line shows that the log works, so the lack of a line
  // for the preflight means that it never got as far as the logger.
  RawResponse after = client_.roundTrip(request("GET", "/v1/ansprechpartner/1"));
  std::vector<LogLine> log = parseLog(capture_.finish());
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("X-Request-Id").size(), 36u) << "stage 1 ran before";
  EXPECT_EQ(preflight.header("X-Content-Type-Options"), "nosniff") << "stage 3 ran before";
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_EQ(after.status, 200);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/v1/ansprechpartner/1");
  EXPECT_EQ(log[0].error, "-");
}

TEST_F(Chain, PaginationSignalBecomesHeadersOnGetAnd500OnHead) {
  RawResponse get = client_.roundTrip(request("GET", "/test/paged"));
  // The answer to HEAD announces a Content-Length but sends no body, so the client is told not to
  // wait for one.
  RawResponse head = client_.roundTrip(request("HEAD", "/test/paged"), true);
  // Reusing the connection shows that no body bytes followed the HEAD answer; they would be taken
  // for the start of this one.
  RawResponse headBody = client_.roundTrip(request("GET", "/test/paged"));
  std::vector<LogLine> log = parseLog(capture_.finish());
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "page");
  EXPECT_EQ(get.header("X-Page"), "2");
  EXPECT_EQ(get.header("X-Last-Page"), "5");
  EXPECT_EQ(head.status, 500);
  EXPECT_FALSE(head.has("X-Page"));
  // The length is that of the text a GET would carry, 46 bytes, although none of them are sent.
  EXPECT_EQ(head.header("Content-Length"),
            std::to_string(std::string("Not an error, just for offsetbased pagination.").size()));
  EXPECT_EQ(headBody.status, 200) << "the connection goes on after the HEAD answer";
  ASSERT_EQ(log.size(), 3u);
  // On GET the signal is used up before the log line is written, so the line shows no error. On
  // HEAD it stays an error and its text is logged.
  EXPECT_EQ(log[0].error, "-");
  EXPECT_EQ(log[1].status, "500");
  EXPECT_EQ(log[1].method, "HEAD");
  EXPECT_EQ(log[1].error, "Not an error, just for offsetbased pagination.");
}

TEST_F(Chain, PanicsAreAnsweredAndTheConnectionServesOn) {
  struct Row {
    const char* target;
    int status;
    std::string body;
  };
  const Row rows[] = {{"/test/panic/text", 500, "boom"},
                      {"/test/panic/int", 500, "42"},
                      {"/test/panic/gone", 404, "gone"},
                      {"/test/panic/at", 500, outOfRangeText()}};
  for (const Row& row : rows) {
    RawResponse r = client_.roundTrip(request("GET", row.target));
    EXPECT_EQ(r.status, row.status) << row.target;
    EXPECT_EQ(r.body, row.body) << row.target;
    // An ordinary request on the same connection after each throw shows that neither the
    // connection nor its reused state was harmed.
    RawResponse next = client_.roundTrip(request("GET", "/v1/ansprechpartner/1"));
    EXPECT_EQ(next.status, 200) << "after " << row.target;
  }
  std::vector<LogLine> log = parseLog(capture_.finish());
  ASSERT_EQ(log.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[2 * i].path, rows[i].target);
    EXPECT_EQ(log[2 * i].status, std::to_string(rows[i].status));
    EXPECT_EQ(log[2 * i].error, rows[i].body);
    EXPECT_EQ(log[2 * i + 1].error, "-");
  }
}

}  // namespace
