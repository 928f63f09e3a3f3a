// The contact-person routes over HTTP, without the chain of stages.
#include "routers/ansprechpartner/ansprechpartner.h"

#include <gtest/gtest.h>

#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

using testing_support::RawClient;
using testing_support::request;

// One server is started for the suite and shared by its tests. That works because no request
// changes the data, so the tests do not depend on their order.
class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing_support::TestServer([](http::App& app) {
      // Being static, the logger outlives this callback, so handlers that refer to it can still
      // use it when requests arrive.
      static http::Logger logger(stdout);
      http::Group group = app.group("/v1/ansprechpartner");
      routers::RegisterAnsprechpartnerRouter(group, logger);
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testing_support::TestServer* server_;
};
testing_support::TestServer* Routes::server_ = nullptr;

// Bodies are compared as text, so the order of the keys and the absence of blanks are part of the
// expectation.
constexpr const char* kFirst = R"({"id":1,"firstname":"Ilvana","lastname":"Drosch"})";
constexpr const char* kSecond = R"({"id":2,"firstname":"Berolf","lastname":"Quandtner"})";

TEST_F(Routes, AnswerTable) {
  std::string all = std::string("[") + kFirst + "," + kSecond + "]";
  // Paths match without regard to case or a final slash. An id is read as a signed decimal number:
  // +2 and 002 both mean 2, while 3, 0 and -1 are numbers without an entry and give "Not Found".
  // What is not such a number matches no route and gives "Cannot GET": abc, the undecoded %31, and
  // twenty digits, which overflow 64 bits. PUT answers the same for 99, which has no entry.
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {"GET", "/v1/ansprechpartner/all", 200, "application/json", all},
      {"GET", "/v1/ansprechpartner/ALL", 200, "application/json", all},
      {"GET", "/V1/ANSPRECHPARTNER/ALL/", 200, "application/json", all},
      {"GET", "/v1/ansprechpartner/1", 200, "application/json", kFirst},
      {"GET", "/v1/ansprechpartner/1/", 200, "application/json", kFirst},
      {"GET", "/v1/ansprechpartner/2", 200, "application/json", kSecond},
      {"GET", "/v1/ansprechpartner/+2", 200, "application/json", kSecond},
      {"GET", "/v1/ansprechpartner/002", 200, "application/json", kSecond},
      {"GET", "/v1/ansprechpartner/3", 404, "text/plain; charset=utf-8", "Not Found"},
      {"GET", "/v1/ansprechpartner/0", 404, "text/plain; charset=utf-8", "Not Found"},
      {"GET", "/v1/ansprechpartner/-1", 404, "text/plain; charset=utf-8", "Not Found"},
      {"GET", "/v1/ansprechpartner/abc", 404, "text/plain; charset=utf-8", "Cannot GET /v1/ansprechpartner/abc"},
      {"GET", "/v1/ansprechpartner/%31", 404, "text/plain; charset=utf-8", "Cannot GET /v1/ansprechpartner/%31"},
      {"GET", "/v1/ansprechpartner/99999999999999999999", 404, "text/plain; charset=utf-8",
       "Cannot GET /v1/ansprechpartner/99999999999999999999"},
      {"PUT", "/v1/ansprechpartner/99", 200, "text/plain; charset=utf-8", "WORLD!"},
      {"DELETE", "/v1/ansprechpartner/1", 200, "text/plain; charset=utf-8", "Deleted"},
      {"POST", "/v1/ansprechpartner/new", 200, "text/plain; charset=utf-8", "Hello"},
      {"GET", "/v1/ansprechpartner/new", 405, "text/plain; charset=utf-8", "Method Not Allowed"},
      {"POST", "/v1/ansprechpartner/all", 405, "text/plain; charset=utf-8", "Method Not Allowed"},
  };
  // All rows share one connection, so an answer whose length did not fit its body would upset the
  // rows after it.
  RawClient client(server_->port());
  for (const Case& c : cases) {
    testing_support::RawResponse r = client.roundTrip(request(c.method, c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // Nothing changed the directory.
  EXPECT_EQ(client.roundTrip(request("GET", "/v1/ansprechpartner/all")).body, all);
}

TEST_F(Routes, AllowHeaders) {
  RawClient client(server_->port());
  // The words new and all are not numbers, so the routes for an id do not take them and their
  // methods PUT and DELETE are missing from these two lists.
  EXPECT_EQ(client.roundTrip(request("GET", "/v1/ansprechpartner/new")).header("Allow"), "POST");
  EXPECT_EQ(client.roundTrip(request("POST", "/v1/ansprechpartner/all")).header("Allow"), "GET, HEAD");
  // A path with an id lists every method registered for it; HEAD comes along with GET.
  EXPECT_EQ(client.roundTrip(request("PATCH", "/v1/ansprechpartner/1")).header("Allow"), "GET, HEAD, PUT, DELETE");
}

TEST_F(Routes, HeadCarriesTheGetHeadersWithoutBody) {
  RawClient client(server_->port());
  testing_support::RawResponse get = client.roundTrip(request("GET", "/v1/ansprechpartner/all"));
  // A HEAD answer states a length but sends no body, so the client is told not to wait for one.
  testing_support::RawResponse head = client.roundTrip(request("HEAD", "/v1/ansprechpartner/all"), true);
  EXPECT_EQ(head.status, 200);
  // The length is that of the GET body, although nothing follows the headers here.
  EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  EXPECT_EQ(head.body, "");
  // The connection is still in step: the next answer parses.
  EXPECT_EQ(client.roundTrip(request("GET", "/v1/ansprechpartner/1")).body, kFirst);
}

TEST_F(Routes, PostIgnoresItsBody) {
  RawClient client(server_->port());
  testing_support::RawResponse r = client.roundTrip(request("POST", "/v1/ansprechpartner/new", {}, "{\"x\":1}"));
  EXPECT_EQ(r.body, "Hello");
}

}  // namespace
