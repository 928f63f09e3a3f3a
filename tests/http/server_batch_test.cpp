// ctest-labels: concurrency
// Workers answer ready connections in batches: a request that blocks or a
// client that reads slowly must not hold up the answers of the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server/server.h"
#include "support/gate.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

using testing_support::RawClient;
using testing_support::request;
using testing_support::TestServer;

using testing_support::Gate;

void addRoutes(http::App& app, const std::shared_ptr<Gate>& gate) {
  app.get("/block", [gate](http::RequestContext& ctx) {
    gate->wait();
    ctx.sendText("released");
    return http::Error();
  });
  app.get("/slow", [](http::RequestContext& ctx) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ctx.sendText("slow");
    return http::Error();
  });
  app.get("/fast", [](http::RequestContext& ctx) {
    ctx.sendText("fast");
    return http::Error();
  });
  app.get("/big", [](http::RequestContext& ctx) {
    ctx.sendText(std::string(32 << 20, 'b'));
    return http::Error();
  });
}

std::vector<std::unique_ptr<RawClient>> openClients(int port, int n) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<RawClient>(port));
  return clients;
}

TEST(ServerBatch, RequestsReadyTogetherWithABlockedOneAreAnswered) {
  auto gate = std::make_shared<Gate>();
  TestServer server([gate](http::App& app) { addRoutes(app, gate); });
  // Many rounds: requests that become ready at the same moment often share a batch.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<RawClient>> fast = openClients(server.port(), 8);
    RawClient blocked(server.port());
    blocked.send(request("GET", "/block"));
    for (auto& c : fast) c->send(request("GET", "/fast"));
    for (auto& c : fast) {
      testing_support::RawResponse r = c->read(false, std::chrono::seconds(5));
      ASSERT_EQ(r.status, 200) << "round " << round;
      EXPECT_EQ(r.body, "fast");
    }
    if (round == 19) {
      gate->release();
      EXPECT_EQ(blocked.read().body, "released");
    }
  }
  gate->release();
}

// The second request arrives while a worker still serves the first: its
// event finds the connection held, and the holder must not let it go
// without epoll looking at the socket again.
TEST(ServerBatch, ARequestArrivingWhileItsConnectionIsServedIsAnswered) {
  auto gate = std::make_shared<Gate>();
  TestServer server([gate](http::App& app) { addRoutes(app, gate); });
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<RawClient>> clients = openClients(server.port(), 8);
    for (auto& c : clients) c->send(request("GET", "/slow"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& c : clients) c->send(request("GET", "/fast"));
    for (auto& c : clients) {
      EXPECT_EQ(c->read(false, std::chrono::seconds(5)).body, "slow") << "round " << round;
      EXPECT_EQ(c->read(false, std::chrono::seconds(5)).body, "fast") << "round " << round;
    }
  }
}

// Idle workers beyond the pollers needed wait beside the epoll set. When the
// only poller's request blocks, one of them must take over for a connection
// that was already open and for one that opens afterwards: asked at once by
// the poller or the acceptor, or by the supervisor once it finds the turn
// stuck.
TEST(ServerBatch, WhenThePollerBlocksAnotherWorkerServesTheOtherConnections) {
  for (bool openBefore : {true, false}) {
    auto gate = std::make_shared<Gate>();
    TestServer server([gate](http::App& app) { addRoutes(app, gate); });
    RawClient blocked(server.port());
    std::unique_ptr<RawClient> other;
    if (openBefore) other = std::make_unique<RawClient>(server.port());
    // Requests one after the other: the workers they wake come back to a
    // poller already there, and wait beside the epoll set.
    for (int i = 0; i < 200; ++i) {
      blocked.send(request("GET", "/fast"));
      ASSERT_EQ(blocked.read(false, std::chrono::seconds(5)).body, "fast");
    }
    blocked.send(request("GET", "/block"));
    while (gate->waiting.load() == 0) std::this_thread::yield();
    if (!openBefore) other = std::make_unique<RawClient>(server.port());
    other->send(request("GET", "/fast"));
    testing_support::RawResponse r = other->read(false, std::chrono::seconds(5));
    EXPECT_EQ(r.body, "fast") << (openBefore ? "opened before" : "opened after");
    gate->release();
    EXPECT_EQ(blocked.read().body, "released");
  }
}

TEST(ServerBatch, AClientThatDoesNotReadHoldsUpOnlyItself) {
  auto gate = std::make_shared<Gate>();
  TestServer server([gate](http::App& app) { addRoutes(app, gate); });
  for (int round = 0; round < 10; ++round) {
    RawClient slow(server.port());  // asks for a large answer and reads none of it
    std::vector<std::unique_ptr<RawClient>> fast = openClients(server.port(), 8);
    slow.send(request("GET", "/big"));
    for (auto& c : fast) c->send(request("GET", "/fast"));
    for (auto& c : fast) {
      testing_support::RawResponse r = c->read(false, std::chrono::seconds(5));
      ASSERT_EQ(r.status, 200) << "round " << round;
      EXPECT_EQ(r.body, "fast");
    }
  }
}

}  // namespace
