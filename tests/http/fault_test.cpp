// ctest-labels: concurrency
// Clients that misbehave at the socket level: they vanish in the middle of a
// request head, of a body or of a long answer, or send one byte at a time; and
// handlers that panic. After each, the server still answers everyone else and
// gives back the connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/app.h"
#include "http/server/server.h"
#include "support/raw_client.h"

namespace {

using testing_support::RawClient;
using testing_support::request;

constexpr std::size_t kLongAnswer = 8 << 20;

void setupApp(http::App& app) {
  app.get("/hello", [](http::RequestContext& ctx) -> http::Error {
    ctx.sendText("hello");
    return {};
  });
  app.add("POST", "/echo", [](http::RequestContext& ctx) -> http::Error {
    ctx.sendText(ctx.request().body);
    return {};
  });
  app.get("/long", [](http::RequestContext& ctx) -> http::Error {
    ctx.body().assign(kLongAnswer, 'x');
    return {};
  });
  app.get("/panic", [](http::RequestContext&) -> http::Error { throw std::runtime_error("boom"); });
  app.get("/panic-int", [](http::RequestContext&) -> http::Error { throw 42; });
}

void resetClose(RawClient& client) {
  linger l{1, 0};  // an abortive close: the server sees a reset, not an orderly end
  setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Waits until the server holds at most `open` connections.
bool settles(const std::function<int()>& openConnections, int open) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (openConnections() <= open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<http::App>();
    setupApp(*app_);
    server_ = std::make_unique<http::Server>(*app_);
    ASSERT_FALSE(server_->bind("127.0.0.1:0"));
    thread_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }
  int port() const { return server_->port(); }
  void expectServing() {
    RawClient client(port());
    testing_support::RawResponse r = client.roundTrip(request("GET", "/hello"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
  }
  void expectAllClosed() {
    EXPECT_TRUE(settles([this] { return server_->openConnections(); }, 0))
        << server_->openConnections() << " connections still open";
  }

  std::unique_ptr<http::App> app_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

struct Cut {
  const char* name;
  std::string sent;
  bool reset;
};

TEST_F(FaultTest, ClientVanishesInTheMiddleOfARequest) {
  std::string post = request("POST", "/echo", {}, std::string(100000, 'b'));
  const std::vector<Cut> cuts = {
      {"in the request line", "GET /hel", false},
      {"in the request line, reset", "GET /hel", true},
      {"in a header", "GET /hello HTTP/1.1\r\nHost: loc", false},
      {"before the empty line", "GET /hello HTTP/1.1\r\nHost: x\r\n", true},
      {"in a length body", post.substr(0, post.size() / 2), false},
      {"in a length body, reset", post.substr(0, post.size() / 2), true},
      {"in a chunk", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", false},
      {"in a chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1", true},
      {"before the last chunk",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false},
      {"in the trailer", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-A: 1",
       true},
      {"after the expect",
       "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    {
      RawClient client(port());
      ASSERT_TRUE(client.connected());
      client.send(cut.sent);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (cut.reset) resetClose(client);
    }
    expectServing();
  }
  expectAllClosed();
}

TEST_F(FaultTest, ClientVanishesInTheMiddleOfALongAnswer) {
  for (bool reset : {false, true}) {
    for (int i = 0; i < 5; ++i) {
      RawClient client(port());
      client.send(request("GET", "/long"));
      // Read a little of the answer, then go, leaving the server with unsent bytes.
      char buf[1000];
      ASSERT_GT(::recv(client.fd(), buf, sizeof buf, 0), 0);
      if (reset) resetClose(client);
    }
  }
  expectServing();
  expectAllClosed();
  // The long answer still arrives whole for a client that reads it.
  RawClient client(port());
  testing_support::RawResponse r = client.roundTrip(request("GET", "/long"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kLongAnswer);
}

TEST_F(FaultTest, ClientVanishesWithPipelinedRequestsUnanswered) {
  {
    RawClient client(port());
    std::string many;
    for (int i = 0; i < 50; ++i) many += request("GET", "/long");
    client.send(many);
    resetClose(client);
  }
  expectServing();
  expectAllClosed();
}

TEST_F(FaultTest, RequestSentOneByteAtATime) {
  RawClient client(port());
  std::string bytes = request("POST", "/echo", {{"X-A", "1"}}, "payload") +
                      "POST /echo HTTP/1.1\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n4\r\nchun\r\n3;e=1\r\nked\r\n0\r\n\r\n";
  for (char c : bytes) {
    client.send(std::string_view(&c, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  testing_support::RawResponse first = client.read();
  testing_support::RawResponse second = client.read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "payload");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "chunked");
}

TEST_F(FaultTest, PanicsInHandlersAreAnsweredAndTheConnectionServesOn) {
  RawClient client(port());
  for (const char* path : {"/panic", "/panic-int", "/panic"}) {
    testing_support::RawResponse r = client.roundTrip(request("GET", path));
    EXPECT_EQ(r.status, 500) << path;
  }
  testing_support::RawResponse r = client.roundTrip(request("GET", "/hello"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
}

TEST_F(FaultTest, ManyClientsVanishAtOnceWhileOthersAreServed) {
  constexpr int kClients = 2000;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port()));
    // A third sends half a request, a third a whole one, a third nothing.
    if (i % 3 == 0) clients.back()->send("GET /hello HTTP/1.1\r\nHo");
    if (i % 3 == 1) clients.back()->send(request("GET", "/hello"));
    if (i % 2 == 0) resetClose(*clients.back());
  }
  std::thread steady([this] {
    for (int i = 0; i < 50; ++i) expectServing();
  });
  clients.clear();
  steady.join();
  expectServing();
  expectAllClosed();
}

// stop() right after serve() began on another thread: once, the wake-up
// descriptor did not exist yet, the workers never heard of the stop and the
// destructor waited out their 30 s idle time.
TEST(ServerStop, RightAfterStartEndsPromptly) {
  http::App app;
  setupApp(app);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    http::Server server(app);
    ASSERT_FALSE(server.bind("127.0.0.1:0"));
    std::thread serving([&server] { server.serve(); });
    server.stop();
    serving.join();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
