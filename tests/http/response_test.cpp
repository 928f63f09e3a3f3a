// Streamed bodies on the wire, driven in memory: their framing by size and
// protocol version, the short stream that becomes a plain body, HEAD, and a
// pipelined request answered only after the stream has ended.
#include "http/response.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http/app.h"
#include "support/memory_transport.h"

namespace {

// Gives its pieces one per pull; kLater between them when asked to.
class Pieces final : public http::BodyStream {
 public:
  Pieces(std::vector<std::string> pieces, std::optional<std::size_t> length, bool later)
      : pieces_(std::move(pieces)), length_(length), later_(later) {}
  // The size hint is ignored: a pull appends one whole piece, even the 70,000 bytes of kLong. The
  // last piece comes together with kEnd, not one pull before it, so a stream of one piece ends in
  // its first pull.
  Next pull(std::string& out, std::size_t) override {
    // The assignment inside the condition flips waited_ on each pull. Two pieces therefore give
    // kLater, piece, kLater, piece with kEnd.
    if (later_ && (waited_ = !waited_)) return Next::kLater;
    if (next_ < pieces_.size()) out.append(pieces_[next_++]);
    return next_ == pieces_.size() ? Next::kEnd : Next::kMore;
  }
  std::chrono::milliseconds retryIn() const override { return std::chrono::milliseconds(1); }
  std::optional<std::size_t> length() const override { return length_; }

 private:
  std::vector<std::string> pieces_;
  std::optional<std::size_t> length_;
  bool later_;
  bool waited_ = false;
  std::size_t next_ = 0;
};

const std::string kLong(70'000, 'x');  // more than one pull takes before the head

const http::App& streamingApp() {
  // The app and its routes are built on the first call and shared by every case, so nothing may be
  // added to it later.
  static http::App app;
  static bool built = [] {
    auto route = [](const char* path, std::vector<std::string> pieces, std::optional<std::size_t> length,
                    bool later) {
      // Captured by value, because the handler outlives this call. Each request copies the pieces
      // into a stream of its own; a stream moves through its pieces once and could not serve a
      // second request.
      app.get(path, [=](http::RequestContext& ctx) {
        ctx.set("Content-Type", "text/plain");
        ctx.streamBody(std::make_unique<Pieces>(pieces, length, later));
        return http::Error();
      });
    };
    route("/short", {"abcd"}, std::nullopt, false);
    route("/long", {kLong, "tail"}, std::nullopt, false);
    route("/later", {kLong, "tail"}, std::nullopt, true);
    // The declared length must equal the bytes the pieces add up to, here 70,000 + 4 for "tail",
    // since it is sent as Content-Length before the body has ended.
    route("/sized", {kLong, "tail"}, kLong.size() + 4, false);
    app.get("/text", [](http::RequestContext& ctx) {
      ctx.sendText("next");
      return http::Error();
    });
    return true;
  }();
  (void)built;
  return app;
}

// The Date header changes with the clock; without it the rest of the answer can be compared byte
// for byte.
std::string withoutDate(std::string s) {
  return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "");
}

// Chunk sizes are written in lower case hex without a prefix: 70,000 becomes "11170".
std::string hexSize(std::size_t n) {
  char line[24];
  std::snprintf(line, sizeof line, "%zx", n);
  return line;
}

TEST(StreamedBody, IsFramedByItsSizeAndTheClientsVersion) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  // One chunk for each piece: "11170" and kLong, then "4" and "tail", then the zero chunk that
  // ends the body. Joining or splitting pieces on the way out would change these bytes.
  const std::string chunks = hexSize(kLong.size()) + "\r\n" + kLong + "\r\n4\r\ntail\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"a stream that ends in its first pull is a plain body", "GET /short HTTP/1.1\r\n\r\n",
       head + "Content-Length: 4\r\n\r\nabcd"},
      {"HEAD of a short stream keeps its length", "HEAD /short HTTP/1.1\r\n\r\n", head + "Content-Length: 4\r\n\r\n"},
      {"a long stream of unknown size is chunked", "GET /long HTTP/1.1\r\n\r\n",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunks},
      {"a stream that waits between pieces is chunked alike", "GET /later HTTP/1.1\r\n\r\n",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunks},
      {"a stream of known size has its length", "GET /sized HTTP/1.1\r\n\r\n",
       head + "Content-Length: " + std::to_string(kLong.size() + 4) + "\r\n\r\n" + kLong + "tail"},
      {"to HTTP/1.0 a stream of unknown size ends with the connection", "GET /long HTTP/1.0\r\n\r\n",
       head + "Connection: close\r\n\r\n" + kLong + "tail"},
      {"HEAD of a long stream has neither length nor body", "HEAD /long HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"},
      {"a pipelined request is answered after the stream", "GET /long HTTP/1.1\r\n\r\nGET /text HTTP/1.1\r\n\r\n",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunks +
           "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\nnext"},
  };
  for (const Case& c : cases) {
    // The first size hands over each request text whole; pieces of 7 bytes cut through request
    // lines and across the border between the two pipelined requests. The answer must not depend
    // on it.
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{7}}) {
      EXPECT_EQ(withoutDate(testing_support::serveBytes(streamingApp(), c.request, chunk)), c.answer)
          << c.name << ", input in pieces of " << chunk;
    }
  }
}

}  // namespace
