// ctest-labels: concurrency
// The replay stage over Redis on the server's event loops, where each loop
// talks to a real redis-server through its own non-blocking client.
#include "stages/idempotency/redis/redis_loop_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stages/idempotency/idempotency.h"
#include "stages/idempotency/redis/redis_store.h"
#include "support/raw_client.h"
#include "support/redis_endpoint.h"
#include "support/redis_server.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RawClient;
using testing_support::endpointOf;
using testing_support::RedisServer;

// Runs the idempotency stage over a real redis-server and checks that each key runs once, that a
// silent Redis ends in a timely error, and that a replica is turned down. OnTheLoops wires one
// Redis connection object into both the store and the locker, counts handler runs and posts with a
// given key. Keys come from keyOf, which pads with dots to the 36 bytes the stage demands:
// keyOf(4) is "loop-client-key-4" and 19 dots.
std::string keyOf(int i) {
  std::string key = "loop-client-key-" + std::to_string(i);
  key.resize(36, '.');
  return key;
}

// The stage over Redis in front of a handler that counts its runs.
class OnTheLoops {
 public:
  explicit OnTheLoops(const stages::RedisEndpoint& endpoint)
      : redis_(std::make_shared<stages::RedisIdempotency>(endpoint)),
        server_([this](http::App& app) {
          app.use(stages::idempotency(stages::IdempotencySettings{}, std::make_shared<stages::RedisAnswerStore>(redis_),
                                      std::make_shared<stages::RedisKeyLocker>(redis_)));
          app.add("POST", "/new", [this](http::RequestContext& ctx) {
            int run = ++runs_;
            ctx.setStatus(201);
            // The body names the run, so two equal bodies for one key mean that the later one was
            // replayed.
            ctx.body().assign("run " + std::to_string(run));
            return http::Error{};
          });
        }) {}
  // Opens a connection of its own for each request, so callers on different threads share nothing
  // on the client side.
  testing_support::RawResponse post(const std::string& key) {
    RawClient client(server_.port());
    return client.roundTrip(testing_support::request("POST", "/new", {{"X-Idempotency-Key", key}}));
  }
  int runs() const { return runs_.load(); }
  stages::RedisIdempotency& redis() { return *redis_; }

 private:
  // This and the counter stand above server_, so the server is destroyed before what its handler
  // and stages use.
  std::shared_ptr<stages::RedisIdempotency> redis_;
  std::atomic<int> runs_{0};
  testing_support::TestServer server_;
};

class RedisLoopClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::haveRedisServer()) GTEST_SKIP() << "redis-server is not installed (scripts/common.sh)";
    ASSERT_TRUE(primary_.start());
  }
  RedisServer primary_;
};

TEST_F(RedisLoopClientTest, ConcurrentRequestsOnAllLoopsRunEachKeyOnceAndReplayIt) {
  OnTheLoops service(endpointOf(primary_));
  constexpr int kClients = 16, kKeys = 8;
  std::vector<std::thread> clients;
  std::atomic<int> created{0}, failed{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int k = 0; k < kKeys; ++k) {
        // Every key is sent by two clients at once: one runs it, the other waits or replays.
        testing_support::RawResponse r = service.post(keyOf((c / 2) * kKeys + k));
        (r.status == 201 ? created : failed)++;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(created.load(), kClients * kKeys);
  // 128 requests over 64 keys.
  EXPECT_EQ(service.runs(), kClients / 2 * kKeys) << "each key ran once";
  EXPECT_EQ(service.post(keyOf(0)).body, service.post(keyOf(0)).body);
  EXPECT_EQ(service.runs(), kClients / 2 * kKeys);
  EXPECT_EQ(service.redis().held(), 0u) << "every key released";
}

TEST_F(RedisLoopClientTest, ARedisThatStopsAnsweringTimesOutAndTheNextRequestReconnects) {
  OnTheLoops service(endpointOf(primary_));
  // Served while Redis still answers, so the time-out below is not a failure to start up.
  ASSERT_EQ(service.post(keyOf(1)).status, 201);
  ::kill(primary_.pid(), SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  // A stopped process keeps its sockets open, so the client meets silence and not a closed
  // connection; only a time-out can end the wait.
  testing_support::RawResponse stuck = service.post(keyOf(2));
  auto waited = std::chrono::steady_clock::now() - start;
  ::kill(primary_.pid(), SIGCONT);
  EXPECT_EQ(stuck.status, 500);
  EXPECT_NE(stuck.body.find(": timed out"), std::string::npos) << stuck.body;
  // The lower bound rules out an error given at once, the upper one a hang.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3s);
  // A new key, so 201 requires a working look-up, lock and store and cannot be an earlier answer.
  testing_support::RawResponse again = service.post(keyOf(3));
  EXPECT_EQ(again.status, 201) << "a failed connection is dropped, a fresh one serves: " << again.body;
}

TEST_F(RedisLoopClientTest, AReplicaIsRefusedAsAFailure) {
  // Follows the fixture's primary, which SetUp has already started.
  RedisServer replica("127.0.0.1", 0, {"--replicaof", primary_.address(), std::to_string(primary_.port())});
  ASSERT_TRUE(replica.start());
  OnTheLoops service(endpointOf(replica));
  testing_support::RawResponse r = service.post(keyOf(4));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(": role: not the primary (slave)"), std::string::npos) << r.body;
  // The refusal must come before the handler, since its answer could not be kept.
  EXPECT_EQ(service.runs(), 0) << "nothing runs without the store";
}

}  // namespace
