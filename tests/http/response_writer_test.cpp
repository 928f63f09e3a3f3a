// The status line: its code and text, for codes with a text of their own and
// for every other code a handler may set.
#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "http/app.h"

namespace {

std::string statusLineOf(int status) {
  http::App app;
  http::RequestContext ctx(app);
  ctx.reset();
  ctx.setStatus(status);
  std::string out;
  http::writeResponse(ctx, {}, out);
  return out.substr(0, out.find("\r\n") + 2);
}

TEST(StatusLine, CodeAndTextOfEveryCode) {
  struct Case {
    int status;
    std::string line;
  } cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {100, "HTTP/1.1 100 Continue\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {599, "HTTP/1.1 599 Unknown Status Code\r\n"},
      {299, "HTTP/1.1 299 Unknown Status Code\r\n"},
      {600, "HTTP/1.1 600 Unknown Status Code\r\n"},
      {99, "HTTP/1.1 99 Unknown Status Code\r\n"},
      {1000, "HTTP/1.1 1000 Unknown Status Code\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusLineOf(c.status), c.line) << c.status;
}

}  // namespace
