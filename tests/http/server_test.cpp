// ctest-labels: concurrency
// The server over real loopback sockets.
#include "http/scheduler.h"
#include "http/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "support/gate.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

using testing_support::RawClient;
using testing_support::request;
using testing_support::TestServer;

using testing_support::Gate;

// Work that blocks runs on the blocking pool: the loops serve on meanwhile.
TEST(Server, BlockedHandlersNeverDelayOtherConnections) {
  auto gate = std::make_shared<Gate>();
  TestServer server([gate](http::App& app) {
    app.get("/block", [gate](http::RequestContext& ctx) -> http::Task {
      // wait refers to the handler's own gate capture, which lives in the closure and not in the
      // coroutine frame, so the stored handler must outlive each suspended request.
      auto wait = [&gate] { gate->wait(); };
      co_await http::offload(wait);
      ctx.sendText("released");
      co_return http::Error();
    });
    app.get("/fast", [](http::RequestContext& ctx) {
      ctx.sendText("fast");
      return http::Error();
    });
  });
  // More blocked requests than there are loops.
  int blocked = server.app().handlerCount() > 0 ? 64 : 0;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < blocked; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    slow.back()->send(request("GET", "/block"));
  }
  // The fast requests prove something only if all 64 blocked ones are at the gate at once. The
  // deadline turns a server that runs fewer of them together into a failed assertion instead of an
  // endless wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gate->waiting.load() < blocked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(gate->waiting.load(), blocked);
  for (int i = 0; i < 8; ++i) {
    RawClient fast(server.port());
    testing_support::RawResponse r = fast.roundTrip(request("GET", "/fast"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "fast");
  }
  // Has to come before the reads: until the gate opens, the blocked requests have no answer to
  // read.
  gate->release();
  for (auto& c : slow) EXPECT_EQ(c->read().body, "released");
}

TEST(Server, KeepsConnectionsAliveAcrossRequests) {
  TestServer server([](http::App& app) {
    app.get("/n", [](http::RequestContext& ctx) {
      ctx.sendText("ok");
      return http::Error();
    });
  });
  RawClient client(server.port());
  for (int i = 0; i < 100; ++i) {
    testing_support::RawResponse r = client.roundTrip(request("GET", "/n"));
    ASSERT_EQ(r.status, 200);
    // HTTP/1.1 connections persist by default, so a kept connection needs no header to say so.
    EXPECT_FALSE(r.has("Connection"));
    EXPECT_FALSE(r.has("Server"));
  }
  // Written out by hand to carry the close option; the server repeats it in its answer and then
  // ends the connection.
  testing_support::RawResponse last = client.roundTrip("GET /n HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(last.header("Connection"), "close");
  EXPECT_TRUE(client.closedByPeer());
}

TEST(Server, ExpectContinueOverASocket) {
  TestServer server([](http::App& app) {
    app.add("POST", "/echo", [](http::RequestContext& ctx) {
      ctx.sendText(ctx.requestBody());
      return http::Error();
    });
  });
  RawClient client(server.port());
  // Only the head goes out here. The interim answer is read before the five body bytes are sent,
  // which shows that the server asks for them instead of waiting.
  client.send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  testing_support::RawResponse interim = client.read();
  EXPECT_EQ(interim.statusLine, "HTTP/1.1 100 Continue");
  client.send("hello");
  testing_support::RawResponse final = client.read();
  EXPECT_EQ(final.status, 200);
  EXPECT_EQ(final.body, "hello");
}

TEST(Server, ABodyDeclaredTooLargeIsRefusedBeforeItIsSent) {
  TestServer server([](http::App& app) { app.add("POST", "/x", [](http::RequestContext&) { return http::Error(); }); });
  RawClient client(server.port());
  // 4194305 is 4 * 1024 * 1024 + 1. No body byte follows, so the refusal can rest only on the
  // declared length.
  client.send("POST /x HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n");
  testing_support::RawResponse r = client.read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Request Entity Too Large");
  // Bytes of the refused body might still follow, and on a kept connection they would be read as
  // the next request.
  EXPECT_TRUE(client.closedByPeer());
}

TEST(Server, ConnectionsBeyondTheLimitGetTheRefusal) {
  TestServer server([](http::App& app) { app.get("/", [](http::RequestContext&) { return http::Error(); }); }, 2);
  RawClient a(server.port());
  RawClient b(server.port());
  // A full round trip on each shows that the server has taken both in, so the third connection is
  // the one beyond the limit of 2.
  EXPECT_EQ(a.roundTrip(request("GET", "/")).status, 200);
  EXPECT_EQ(b.roundTrip(request("GET", "/")).status, 200);
  RawClient c(server.port());
  // Nothing is sent on c: the refusal must come without a request.
  std::string refusal = c.readAll();
  std::string body = "The connection cannot be served because Server.Concurrency limit exceeded";
  // The date changes from run to run, so the text is checked from both ends around it.
  ASSERT_TRUE(refusal.starts_with("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ")) << refusal;
  EXPECT_TRUE(refusal.ends_with("GMT\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body))
      << refusal;
  // The served connections go on.
  EXPECT_EQ(a.roundTrip(request("GET", "/")).status, 200);
}

TEST(Server, SecondListenerOnTheSamePortFails) {
  TestServer server([](http::App&) {});
  http::App app;
  http::Server other(app);
  http::Error e = other.bind("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.text().starts_with("failed to listen: ")) << e.text();
}

}  // namespace
