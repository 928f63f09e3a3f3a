// ctest-labels: concurrency
// Each loop answers its ready connections in rounds: a request whose work
// blocks (on the blocking pool), requests that wait, or a client that reads
// slowly must not hold up the answers of the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/scheduler.h"
#include "http/server/server.h"
#include "support/gate.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

using testing_support::RawClient;
using testing_support::request;
using testing_support::TestServer;

using testing_support::Gate;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kProbeLimit = std::chrono::milliseconds(100);  // instrumented code is slower
#else
constexpr auto kProbeLimit = std::chrono::milliseconds(10);
#endif

void addRoutes(http::App& app, const std::shared_ptr<Gate>& gate) {
  app.get("/block", [gate](http::RequestContext& ctx) -> http::Task {
    auto wait = [&gate] { gate->wait(); };
    co_await http::offload(wait);
    ctx.sendText("released");
    co_return http::Error();
  });
  app.get("/wait", [](http::RequestContext& ctx) -> http::Task {
    co_await http::delay(std::chrono::seconds(2));
    ctx.sendText("waited");
    co_return http::Error();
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

// While hundreds of requests wait (parked with their connections, no thread
// each), a new connection's request is answered at once.
TEST(ServerBatch, WhileManyRequestsWaitAProbeIsAnsweredAtOnce) {
  auto gate = std::make_shared<Gate>();
  TestServer server([gate](http::App& app) { addRoutes(app, gate); });
  std::vector<std::unique_ptr<RawClient>> waiting = openClients(server.port(), 400);
  for (auto& c : waiting) c->send(request("GET", "/wait"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto slowest = std::chrono::nanoseconds(0);
  for (int i = 0; i < 20; ++i) {
    RawClient probe(server.port());
    auto start = std::chrono::steady_clock::now();
    testing_support::RawResponse r = probe.roundTrip(request("GET", "/fast"));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    ASSERT_EQ(r.body, "fast");
  }
  EXPECT_LT(slowest, kProbeLimit);
  for (auto& c : waiting) EXPECT_EQ(c->read(false, std::chrono::seconds(5)).body, "waited");
}

// The second request arrives while the loop still serves the first: it must
// be read once the first is answered, though no new edge comes for it.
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
