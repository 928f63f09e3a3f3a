// A connection that closes after its answer while the client is still sending
// (a refused body, requests pipelined behind a "Connection: close") is shut for
// writing and its input dropped until the client is done: a close with unread
// input would reset the connection, and the reset can cost the client its answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RawClient;
using testing_support::TestServer;

// Sends all of bytes; false when the connection failed on the way (a reset).
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

TEST(Linger, AClientStillSendingARefusedBodyGetsItsAnswerNotAReset) {
  TestServer server([](http::App& app) {
    app.add("POST", "/upload", [](http::RequestContext& ctx) {
      ctx.sendText("stored");
      return http::Error();
    });
  });
  struct Case {
    const char* name;
    std::string head;
    std::string status;
  };
  const Case cases[] = {
      {"declared body too large", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n", "413"},
      {"answered with close, more requests behind",
       "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", "200"},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.send(c.head);
    // The answer and the server's close come first; then the client sends on,
    // as one that does not wait for an early answer does.
    std::this_thread::sleep_for(100ms);
    const std::string more(64 * 1024, 'b');
    bool sent = true;
    for (int i = 0; i < 32 && sent; ++i) sent = sendAll(client.fd(), more);
    EXPECT_TRUE(sent) << c.name << ": the connection was reset while the client sent";
    client.shutdownWrite();
    std::string answer = client.readAll(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << answer.substr(0, 80);
  }
}

TEST(Linger, AClientThatNeverClosesIsClosedAfterTheLingerTime) {
  http::Timeouts timeouts;
  timeouts.linger = 300ms;
  TestServer server(
      [](http::App& app) {
        app.get("/", [](http::RequestContext& ctx) {
          ctx.sendText("bye");
          return http::Error();
        });
      },
      http::kMaxConnections, timeouts);
  RawClient client(server.port());
  auto start = std::chrono::steady_clock::now();
  client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read().status, 200);
  // The server's end shuts at once; the socket itself goes within the linger time.
  EXPECT_TRUE(client.closedByPeer(2s));
  while (server.server().openConnections() > 0 && std::chrono::steady_clock::now() - start < 2s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.server().openConnections(), 0);
}

}  // namespace
