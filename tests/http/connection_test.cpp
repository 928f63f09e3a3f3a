// The framing of whole connections, driven in memory: every input is also fed
// split at every byte, and must give the same bytes back.
#include "http/connection.h"

#include <gtest/gtest.h>

#include <regex>

#include "http/app.h"
#include "support/memory_transport.h"

namespace {

using testing_support::serveBytes;

// One app serves all tests. The static initialiser runs once, so repeated calls don't register the
// routes again.
const http::App& testApp() {
  static http::App app;
  static bool built = [] {
    app.add("POST", "/echo", [](http::RequestContext& ctx) {
      ctx.sendText(ctx.requestBody());
      return http::Error();
    });
    app.get("/json", [](http::RequestContext& ctx) {
      ctx.body() = "{\"a\":1}";
      ctx.set("Content-Type", "application/json");
      ctx.set("X-Custom", "1");
      ctx.responseHeaders().add("Set-Cookie", "a=1");
      // The expected answer for /json has no Server line, so a value set by a handler must not get
      // through.
      ctx.set("Server", "leaked");
      return http::Error();
    });
    // Sets neither body nor type, which shows what the server adds by itself.
    app.get("/empty", [](http::RequestContext&) { return http::Error(); });
    app.get("/nocontent", [](http::RequestContext& ctx) {
      ctx.sendStatus(204);
      return http::Error();
    });
    app.get("/notmodified", [](http::RequestContext& ctx) {
      ctx.sendStatus(304);
      // Set after the status, to show that a 304 keeps its type although it has no body.
      ctx.set("Content-Type", "text/html");
      return http::Error();
    });
    app.get("/text", [](http::RequestContext& ctx) {
      ctx.sendText("hello");
      return http::Error();
    });
    app.get("/close", [](http::RequestContext& ctx) {
      // Here the handler asks for the close and not the client; the server must obey the header as
      // well as send it.
      ctx.set("Connection", "close");
      ctx.sendText("bye");
      return http::Error();
    });
    return true;
  }();
  (void)built;
  return app;
}

// The date changes between runs, so it is replaced before answers are compared. The pattern is
// strict: a date in another form stays in the text and makes the comparison fail.
std::string withoutDate(std::string s) {
  return std::regex_replace(s, std::regex("Date: [A-Za-z]{3}, \\d\\d [A-Za-z]{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"),
                            "Date: D\r\n");
}

// Serves input whole and split at every byte; all runs must agree.
std::string serve(const std::string& input, bool* closed = nullptr) {
  bool wholeClosed = false;
  std::string whole = withoutDate(serveBytes(testApp(), input, 1 << 20, &wholeClosed));
  // Pieces of one byte put a break at each possible place; 7 and 64 give longer pieces that still
  // cut through lines. The whole run is the reference for both the bytes and the closing.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
    bool c = false;
    EXPECT_EQ(withoutDate(serveBytes(testApp(), input, chunk, &c)), whole) << "chunk " << chunk;
    EXPECT_EQ(c, wholeClosed) << "chunk " << chunk;
  }
  if (closed) *closed = wholeClosed;
  return whole;
}

TEST(Connection, AnswersWithTheResponseForm) {
  // Starts as true, so the check for false below passes only if serve() has written to it.
  bool closed = true;
  std::string out = serve("GET /json HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
            "X-Custom: 1\r\nSet-Cookie: a=1\r\n\r\n{\"a\":1}");
  EXPECT_FALSE(closed);
}

// Covers when a length is sent. An empty GET answer says 0, but an empty HEAD answer says nothing.
// HEAD /text reports the 5 bytes it leaves out. 204 and 304 carry no length. The lower-case "get"
// is refused, so method names are case-sensitive.
TEST(Connection, ContentTypeAndLengthRules) {
  struct Case {
    const char* request;
    const char* response;
  } cases[] = {
      {"GET /empty HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"GET /text HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello"},
      {"HEAD /text HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\n"},
      {"HEAD /empty HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n"},
      {"GET /nocontent HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
      {"GET /notmodified HTTP/1.1\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nDate: D\r\nContent-Type: text/html\r\n\r\n"},
      {"GET /nothing HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n\r\n"
       "Cannot GET /nothing"},
      {"get /text HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n\r\n"
       "Invalid http method"},
  };
  for (const Case& c : cases) EXPECT_EQ(serve(c.request), c.response) << c.request;
}

// HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless asked to stay. In
// "keep-alive, Close" the close wins, whatever its case or place in the list.
TEST(Connection, KeepAliveAndHttp10Rules) {
  struct Case {
    const char* request;
    bool closed;
    const char* connectionHeader;  // in the answer; "" for none
  } cases[] = {
      {"GET /text HTTP/1.1\r\n\r\n", false, ""},
      {"GET /text HTTP/1.1\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET /text HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", true, "close"},
      {"GET /text HTTP/1.0\r\n\r\n", true, "close"},
      {"GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      {"GET /close HTTP/1.1\r\n\r\n", true, "close"},
  };
  for (const Case& c : cases) {
    bool closed = false;
    std::string out = serve(c.request, &closed);
    EXPECT_EQ(closed, c.closed) << c.request;
    std::string want = std::string("Connection: ") + c.connectionHeader + "\r\n";
    if (*c.connectionHeader) {
      EXPECT_NE(out.find(want), std::string::npos) << out;
    } else {
      // With no header expected, no Connection line of any value may appear.
      EXPECT_EQ(out.find("Connection:"), std::string::npos) << out;
    }
  }
}

// The requests touch without a gap, so a body read one byte too long or too short spoils the next
// request line. The chunks of 2 and 1 bytes join to "xyz"; the chunk extension and the trailer
// must be consumed, or they would be taken for the start of the next request.
TEST(Connection, PipelinedRequestsAnswerInOrder) {
  std::string out = serve(
      "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /text HTTP/1.1\r\n\r\n"
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n1;ext=1\r\nz\r\n0\r\nTrailer: t\r\n\r\n"
      "GET /empty HTTP/1.1\r\n\r\n");
  // The blank line in front ties the text to the start of a body, so a match inside a header
  // doesn't count.
  std::size_t a = out.find("\r\n\r\nabc");
  std::size_t b = out.find("\r\n\r\nhello");
  std::size_t c = out.find("\r\n\r\nxyz");
  // The last answer has no body to look for, so its zero length marks it.
  std::size_t d = out.find("Content-Length: 0");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  ASSERT_NE(d, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

TEST(Connection, HeadOver4096BytesIs431AndCloses) {
  // The filler alone is longer than the limit of 4096 bytes, so the head is refused whatever else
  // it holds.
  std::string request = "GET /text HTTP/1.1\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n";
  bool closed = false;
  std::string out = serve(request, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(out,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 31\r\nConnection: close\r\n\r\nRequest Header Fields Too Large");
}

TEST(Connection, HeadOfExactly4096BytesIsRead) {
  std::string start = "GET /text HTTP/1.1\r\nX-Fill: ";
  // The 4 is the closing CRLF pair. With a start of 28 bytes the filler is 4064 long, and 28 +
  // 4064 + 4 = 4096, the largest head that is accepted.
  std::string request = start + std::string(4096 - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(request.size(), 4096u);
  EXPECT_TRUE(serve(request).starts_with("HTTP/1.1 200 OK"));
}

TEST(Connection, BodyLimit) {
  bool closed = false;
  // 4194305 is one byte over 4 MiB. No body follows, so the refusal must come from the declared
  // length alone.
  std::string over = serveBytes(testApp(), "POST /echo HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", 1 << 20, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(over.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << over;
  EXPECT_TRUE(over.ends_with("Connection: close\r\n\r\nRequest Entity Too Large")) << over;

  // Exactly 4 MiB must still pass and come back unchanged, which fixes the limit as inclusive.
  std::string body(4194304, 'b');
  std::string exact = serveBytes(testApp(), "POST /echo HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + body, 65536);
  EXPECT_TRUE(exact.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(exact.ends_with(body));

  std::string chunked = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunked bodies declare no total, so the size has to be counted as it arrives. Each chunk is
  // 0x100000 bytes: four reach the limit exactly and the fifth goes over it.
  for (int i = 0; i < 5; ++i) chunked += "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  std::string tooBig = serveBytes(testApp(), chunked, 65536, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(tooBig.starts_with("HTTP/1.1 413 ")) << tooBig.substr(0, 100);
}

TEST(Connection, ExpectContinueGetsTheInterimAnswerFirst) {
  // The body arrives only after the interim answer: read it in a second part.
  std::string out = serve("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  (void)out;
  // The head is 64 bytes long, so a first part of 66 brings just "bo" of the body. The request is
  // still incomplete at that point, and the interim answer has to go out ahead of the 200.
  testing_support::MemoryTransport t("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody", 66);
  http::ConnectionState state;
  http::RequestContext ctx(testApp());
  std::string scratch;
  http::serveConnection(testApp(), state, t, ctx, scratch);
  // Both answers stand in one output with nothing between them; the interim one has no headers.
  EXPECT_TRUE(t.output.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << t.output;
  EXPECT_TRUE(t.output.ends_with("\r\n\r\nbody"));
}

TEST(Connection, MalformedHeadGetsTheQuotedBuffer) {
  bool closed = false;
  std::string out = serveBytes(testApp(), "GET /text HTTP/1.1\r\nBad Header: x\r\n\r\n", 1 << 20, &closed);
  EXPECT_TRUE(closed);
  std::string body = out.substr(out.find("\r\n\r\n") + 4);
  // The size counts raw bytes: 20 for the request line, 15 for the bad header and 2 for the blank
  // line make 37. Line ends appear as visible escapes, so the quoted text stays on one line.
  EXPECT_EQ(body,
            "error when reading request headers: invalid header name. Buffer size=37, contents: "
            "\"GET /text HTTP/1.1\\r\\nBad Header: x\\r\\n\\r\\n\"");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST(Connection, LongMalformedBufferIsAbridged) {
  // The long header is valid and merely fills the buffer; the control byte in the second one
  // causes the error.
  std::string request = "GET /text HTTP/1.1\r\nX: " + std::string(500, 'a') + "\r\nBad:\x01\r\n\r\n";
  std::string out = serveBytes(testApp(), request, 1 << 20);
  std::string body = out.substr(out.find("\r\n\r\n") + 4);
  std::string first = request.substr(0, 200);
  // The size given is that of the whole request, even though the contents are shortened.
  EXPECT_NE(body.find(". Buffer size=" + std::to_string(request.size()) + ", contents: \""), std::string::npos);
  // The dots stand between two quoted pieces, which marks where the middle was left out.
  EXPECT_NE(body.find("\"...\""), std::string::npos) << body;
}

// The handler would echo either body, so the 400 shows that the check comes before it. The bad
// part has a header line without a colon; the framing and Content-Length are right in both
// requests.
TEST(Connection, MultipartBodiesAreChecked) {
  std::string good =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"b\"\r\n\r\nother\r\n--XyZ--\r\n";
  std::string head = "POST /echo HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: ";
  std::string ok = serve(head + std::to_string(good.size()) + "\r\n\r\n" + good);
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK")) << ok;
  std::string bad = "--XyZ\r\nno colon here\r\n\r\nvalue\r\n--XyZ--\r\n";
  bool closed = false;
  std::string refused = serve(head + std::to_string(bad.size()) + "\r\n\r\n" + bad, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 Bad Request")) << refused;
  EXPECT_NE(refused.find("\r\n\r\ncannot read multipart/form-data body: "), std::string::npos) << refused;
}

// Input that ends after a complete request is a normal end: the answer goes out, the outcome is
// kClose, and no 400 is added for a next request that never began.
TEST(Connection, ClientClosingBetweenRequestsIsQuiet) {
  testing_support::MemoryTransport t("GET /text HTTP/1.1\r\n\r\n", 1 << 20, true);
  http::ConnectionState state;
  http::RequestContext ctx(testApp());
  std::string scratch;
  EXPECT_EQ(http::serveConnection(testApp(), state, t, ctx, scratch), http::Outcome::kClose);
  EXPECT_EQ(t.output.find("HTTP/1.1 400"), std::string::npos);
  EXPECT_TRUE(withoutDate(t.output).ends_with("hello"));
}

TEST(Connection, IdleConnectionsGiveTheirBufferBack) {
  testing_support::MemoryTransport t("GET /text HTTP/1.1\r\n\r\n");
  http::ConnectionState state;
  http::RequestContext ctx(testApp());
  std::string scratch;
  EXPECT_EQ(http::serveConnection(testApp(), state, t, ctx, scratch), http::Outcome::kPark);
  // Nothing is left to read after the answer, so a waiting connection holds no buffer.
  EXPECT_EQ(state.buffer, nullptr);
  // The same state goes on here, so serving must also start from an empty buffer pointer. This
  // head lacks its blank line; the bytes read so far have to survive the wait, and the buffer
  // stays.
  testing_support::MemoryTransport partial("GET /text HTTP/1.1\r\n");
  EXPECT_EQ(http::serveConnection(testApp(), state, partial, ctx, scratch), http::Outcome::kPark);
  EXPECT_NE(state.buffer, nullptr);
}

TEST(Connection, ReadErrorsFollowTheTable) {
  std::string out;
  http::writeReadError(ETIMEDOUT, out);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(out.ends_with("\r\n\r\nRequest Timeout"));
  // The string still holds the 408 answer. The check for 502 at its start therefore needs
  // writeReadError to replace the contents, not append to them.
  http::writeReadError(ECONNRESET, out);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
}

}  // namespace
