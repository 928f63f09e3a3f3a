// ctest-labels: concurrency
// The shared answer store and key lock against a real redis-server on
// loopback: two RedisIdempotency objects stand for two instances.
#include "stages/idempotency/redis/redis_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "http/app.h"
#include "stages/idempotency/idempotency.h"
#include "support/chain_harness.h"
#include "support/redis_endpoint.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using stages::RedisIdempotency;
using stages::RedisIdempotencySettings;
using testing_support::endpointOf;
using testing_support::RedisServer;

const std::string kKey = "0123456789abcdef0123456789abcdef0123";

RedisIdempotencySettings shortLease() {
  RedisIdempotencySettings s;
  s.lease = 400ms;
  s.lockWait = 5s;
  s.pool.commandTimeout = 500ms;
  return s;
}

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::haveRedisServer()) GTEST_SKIP() << "redis-server is not installed (scripts/common.sh)";
    ASSERT_TRUE(server_.start());
    a_ = std::make_unique<RedisIdempotency>(endpointOf(server_), shortLease());
    b_ = std::make_unique<RedisIdempotency>(endpointOf(server_), shortLease());
  }

  RedisServer server_;
  std::unique_ptr<RedisIdempotency> a_, b_;
};

TEST_F(RedisStoreTest, AnAnswerStoredByOneInstanceIsFoundByTheOther) {
  std::string bytes;
  bool found = true;
  ASSERT_FALSE(a_->get(kKey, bytes, found));
  EXPECT_FALSE(found);
  ASSERT_FALSE(a_->lock(kKey));
  ASSERT_FALSE(a_->get(kKey, bytes, found));
  EXPECT_FALSE(found);
  // Binary-safe: NUL bytes and CR LF in both key and value.
  std::string value("status\0\r\nbody", 13);
  ASSERT_FALSE(a_->set(kKey, value, 1800s));
  ASSERT_FALSE(a_->unlock(kKey));
  EXPECT_EQ(a_->held(), 0u);
  ASSERT_FALSE(b_->get(kKey, bytes, found));
  ASSERT_TRUE(found);
  EXPECT_EQ(bytes, value);
  std::string binaryKey("\0\n\r \"key\xff", 10);
  binaryKey.resize(36, 'x');
  ASSERT_FALSE(b_->get(binaryKey, bytes, found));
  EXPECT_FALSE(found);
  ASSERT_FALSE(b_->lock(binaryKey));
  ASSERT_FALSE(b_->set(binaryKey, "v", 1800s));
  ASSERT_FALSE(b_->unlock(binaryKey));
  ASSERT_FALSE(a_->get(binaryKey, bytes, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(bytes, "v");
}

TEST_F(RedisStoreTest, BothNamesOfAKeyCarryItAsTheirHashTag) {
  stages::RedisPool redis(endpointOf(server_));
  auto exists = [&](const std::string& name) {
    stages::RedisReply reply;
    EXPECT_FALSE(redis.command({"EXISTS", name}, reply));
    return reply.integer == 1;
  };
  std::string bytes;
  bool found = false;
  ASSERT_FALSE(a_->get(kKey, bytes, found));
  ASSERT_FALSE(a_->lock(kKey));
  EXPECT_TRUE(exists("idempotency:{" + kKey + "}:lock"));
  ASSERT_FALSE(a_->set(kKey, "answer", 1800s));
  ASSERT_FALSE(a_->unlock(kKey));
  EXPECT_TRUE(exists("idempotency:{" + kKey + "}:answer"));
  EXPECT_FALSE(exists("idempotency:{" + kKey + "}:lock"));
}

TEST_F(RedisStoreTest, AWaiterOfTheOtherInstanceGetsTheAnswerOnceTheHolderStoresIt) {
  std::string bytes;
  bool found = false;
  ASSERT_FALSE(a_->get(kKey, bytes, found));
  ASSERT_FALSE(a_->lock(kKey));
  auto waiter = std::async(std::launch::async, [&] {
    std::string seen;
    bool hit = false;
    EXPECT_FALSE(b_->get(kKey, seen, hit));
    EXPECT_FALSE(hit);
    EXPECT_FALSE(b_->lock(kKey));
    EXPECT_FALSE(b_->get(kKey, seen, hit));
    EXPECT_FALSE(b_->unlock(kKey));
    return hit ? seen : std::string("(nothing)");
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  ASSERT_FALSE(a_->set(kKey, "first answer", 1800s));
  ASSERT_FALSE(a_->unlock(kKey));
  EXPECT_EQ(waiter.get(), "first answer");
}

TEST_F(RedisStoreTest, ALockWhoseHolderVanishedEndsWithItsLease) {
  std::string bytes;
  bool found = false;
  ASSERT_FALSE(a_->get(kKey, bytes, found));
  ASSERT_FALSE(a_->lock(kKey));
  a_.reset();  // never unlocked, never renewed again: a holder that died
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(b_->lock(kKey));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(b_->get(kKey, bytes, found));
  EXPECT_FALSE(found);
  ASSERT_FALSE(b_->unlock(kKey));
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 3s);
}

TEST_F(RedisStoreTest, AHolderThatRunsLongerThanTheLeaseKeepsItsLock) {
  std::string bytes;
  bool found = false;
  ASSERT_FALSE(a_->get(kKey, bytes, found));
  ASSERT_FALSE(a_->lock(kKey));
  std::atomic<bool> bGotIt{false};
  std::thread other([&] {
    if (!b_->lock(kKey)) {
      bGotIt = true;
      (void)b_->unlock(kKey);
    }
  });
  std::this_thread::sleep_for(1200ms);  // three leases
  EXPECT_FALSE(bGotIt.load());
  ASSERT_FALSE(a_->unlock(kKey));
  other.join();
  EXPECT_TRUE(bGotIt.load());
}

TEST_F(RedisStoreTest, OnlyTheOwnerReleasesTheLock) {
  std::string bytes;
  bool found = false;
  EXPECT_TRUE(b_->unlock(kKey)) << "unlocking a key not held is an error";
  ASSERT_FALSE(a_->get(kKey, bytes, found));
  ASSERT_FALSE(a_->lock(kKey));
  EXPECT_TRUE(b_->unlock(kKey));
  // A lock belongs to the thread that took it, as a request's does.
  auto attempt = std::async(std::launch::async, [&] {
    http::Error e = b_->lock(kKey);
    return e ? e : b_->unlock(kKey);
  });
  EXPECT_EQ(attempt.wait_for(200ms), std::future_status::timeout);
  ASSERT_FALSE(a_->unlock(kKey));
  EXPECT_FALSE(attempt.get());
}

TEST_F(RedisStoreTest, ALockTakenOverAfterItsLeaseIsNotDeletedByTheFormerHolder) {
  std::string bytes;
  bool found = false;
  ASSERT_FALSE(a_->get(kKey, bytes, found));
  ASSERT_FALSE(a_->lock(kKey));
  // Another holder's token, as if A's lease had run out while A was stalled.
  stages::RedisPool redis(endpointOf(server_));
  stages::RedisReply reply;
  ASSERT_FALSE(redis.command({"SET", "idempotency:{" + kKey + "}:lock", "someone-else", "PX", "5000"}, reply));
  std::this_thread::sleep_for(500ms);  // past A's validity; its renewals fail
  ASSERT_FALSE(a_->unlock(kKey));
  ASSERT_FALSE(redis.command({"GET", "idempotency:{" + kKey + "}:lock"}, reply));
  EXPECT_EQ(reply.text, "someone-else") << "released only by its owner";
}

TEST_F(RedisStoreTest, FailuresWhileRedisIsDownAndRecoveryAfter) {
  server_.stop();
  std::string bytes;
  bool found = false;
  http::Error e = a_->get(kKey, bytes, found);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("redis redis://127.0.0.1:"), std::string::npos) << e.text();
  EXPECT_TRUE(a_->lock(kKey));
  EXPECT_TRUE(a_->set(kKey, "x", 1800s));
  ASSERT_TRUE(server_.start());
  // Within the reconnect pause the last failure may still be reported.
  std::this_thread::sleep_for(150ms);
  ASSERT_FALSE(a_->get(kKey, bytes, found)) << "the pool reconnects once Redis is back";
  EXPECT_FALSE(found);
  ASSERT_FALSE(a_->lock(kKey));
  ASSERT_FALSE(a_->set(kKey, "x", 1800s));
  ASSERT_FALSE(a_->unlock(kKey));
}

TEST_F(RedisStoreTest, TheStageReplaysAcrossInstancesAndReportsRedisFailures) {
  auto chainOver = [](std::shared_ptr<RedisIdempotency> redis, std::atomic<int>& runs, http::App& app) {
    app.use(stages::idempotency(stages::IdempotencySettings{}, std::make_shared<stages::RedisAnswerStore>(redis),
                                std::make_shared<stages::RedisKeyLocker>(redis)));
    app.add("POST", "/new", [&runs](http::RequestContext& ctx) {
      ++runs;
      ctx.setStatus(201);
      ctx.body().assign("created " + std::to_string(runs.load()));
      return http::Error{};
    });
  };
  std::shared_ptr<RedisIdempotency> sharedA(std::move(a_)), sharedB(std::move(b_));
  std::atomic<int> runs{0};
  http::App appA, appB;
  chainOver(sharedA, runs, appA);
  chainOver(sharedB, runs, appB);
  testing_support::ChainRequest request;
  request.method = "POST";
  request.target = "/new";
  request.headers = {{"X-Idempotency-Key", kKey}};
  testing_support::ChainResponse first = testing_support::runChain(appA, request);
  testing_support::ChainResponse again = testing_support::runChain(appB, request);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, "created 1");
  EXPECT_EQ(runs.load(), 1);
  server_.stop();
  request.headers = {{"X-Idempotency-Key", "another-key-0123456789abcdef01234567"}};
  testing_support::ChainResponse down = testing_support::runChain(appB, request);
  EXPECT_EQ(down.status, 500);
  EXPECT_TRUE(down.body.starts_with("failed to write cached response at fastpath: failed to read response: redis "))
      << down.body;
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(RedisStoreTest, TheAnswerStoredFirstStaysAndALateHolderGetsIt) {
  std::string bytes;
  bool found = false;
  ASSERT_FALSE(a_->get(kKey, bytes, found));
  ASSERT_FALSE(a_->lock(kKey));
  // B stored while A held the key, as after A's lease ran out during a pause.
  ASSERT_FALSE(b_->set(kKey, "second-b", 1800s));
  std::string earlier;
  bool lost = false;
  ASSERT_FALSE(a_->setFirst(kKey, "first-a", 1800s, earlier, lost));
  EXPECT_TRUE(lost);
  EXPECT_EQ(earlier, "second-b");
  ASSERT_FALSE(a_->unlock(kKey));
  ASSERT_FALSE(b_->get(kKey, bytes, found));
  ASSERT_TRUE(found);
  EXPECT_EQ(bytes, "second-b") << "never replaced";
}

// A's handler finds its lock gone (as after a pause past its lease) and B runs the
// same key meanwhile: A's client then gets B's stored answer, as a replay would.
TEST_F(RedisStoreTest, TheStageAnswersALateHolderWithTheAnswerStoredFirst) {
  std::shared_ptr<RedisIdempotency> sharedA(std::move(a_)), sharedB(std::move(b_));
  http::App appA, appB;
  stages::RedisPool redis(endpointOf(server_));
  testing_support::ChainRequest request("POST", "/new", {{"X-Idempotency-Key", kKey}});
  int runs = 0;
  for (auto [app, shared, name] : {std::tuple{&appA, sharedA, "a"}, std::tuple{&appB, sharedB, "b"}}) {
    app->use([](http::RequestContext& ctx) {
      ctx.set("X-Front", "set before the stage");
      return ctx.next();
    });
    app->use(stages::idempotency(stages::IdempotencySettings{}, std::make_shared<stages::RedisAnswerStore>(shared),
                                 std::make_shared<stages::RedisKeyLocker>(shared)));
    app->add("POST", "/new", [&, name = std::string(name)](http::RequestContext& ctx) {
      ++runs;
      if (name == "a") {
        stages::RedisReply reply;
        EXPECT_FALSE(redis.command({"DEL", "idempotency:{" + kKey + "}:lock"}, reply));
        EXPECT_EQ(testing_support::runChain(appB, request).body, "run by b");
      }
      ctx.set("X-Run", name);
      ctx.setStatus(name == "a" ? 201 : 202);
      ctx.body().assign("run by " + name);
      return http::Error{};
    });
  }
  testing::internal::CaptureStderr();
  testing_support::ChainResponse late = testing_support::runChain(appA, request);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(late.status, 202);
  EXPECT_EQ(late.body, "run by b");
  EXPECT_EQ(late.header("X-Run"), "b") << "A's own header lines are gone";
  int runLines = 0, frontLines = 0;
  for (const auto& [name, value] : late.headers) {
    runLines += name == "X-Run" ? 1 : 0;
    frontLines += name == "X-Front" ? 1 : 0;
  }
  EXPECT_EQ(runLines, 1);
  EXPECT_EQ(frontLines, 2) << "its own and the stored one, as in any replay";
  EXPECT_NE(logged.find("ran twice: its lock lapsed while it ran; answered with the answer stored first"),
            std::string::npos) << logged;
  EXPECT_EQ(testing_support::runChain(appA, request).body, "run by b");
  EXPECT_EQ(runs, 2);
}

// Under noeviction a full Redis refuses writes rather than dropping a lock; a
// save refused after the handler ran says that the work was done.
TEST(RedisStoreMemory, ASaveRefusedAfterTheHandlerRanSaysSo) {
  if (!testing_support::haveRedisServer()) GTEST_SKIP() << "redis-server is not installed (scripts/common.sh)";
  RedisServer server("127.0.0.1", 0, {"--maxmemory", "4mb", "--maxmemory-policy", "noeviction"});
  ASSERT_TRUE(server.start());
  auto redis = std::make_shared<RedisIdempotency>(endpointOf(server), shortLease());
  stages::RedisPool filler(endpointOf(server));
  http::App app;
  app.use(stages::idempotency(stages::IdempotencySettings{}, std::make_shared<stages::RedisAnswerStore>(redis),
                              std::make_shared<stages::RedisKeyLocker>(redis)));
  int runs = 0;
  app.add("POST", "/new", [&](http::RequestContext& ctx) {
    ++runs;
    // Memory fills up while the handler runs: the lock stays, the answer has no room.
    stages::RedisReply reply;
    std::string chunk(16 << 10, 'x');
    bool full = false;
    for (int i = 0; i < 4096 && !full; ++i) full = static_cast<bool>(filler.command({"SET", "filler" + std::to_string(i), chunk}, reply));
    EXPECT_TRUE(full);
    stages::RedisReply lock;
    EXPECT_FALSE(filler.command({"EXISTS", "idempotency:{" + kKey + "}:lock"}, lock));
    EXPECT_EQ(lock.integer, 1) << "not evicted";
    ctx.setStatus(201);
    return http::Error{};
  });
  testing_support::ChainRequest request("POST", "/new", {{"X-Idempotency-Key", kKey}});
  testing::internal::CaptureStderr();
  testing_support::ChainResponse refused = testing_support::runChain(app, request);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(refused.status, 500);
  const std::string said = "the request was carried out (status 201) but its answer was not stored: redis: OOM";
  EXPECT_TRUE(refused.body.starts_with("failed to save response: " + said)) << refused.body;
  EXPECT_NE(logged.find("[IDEMPOTENCY] key \"" + kKey + "\": " + said), std::string::npos) << logged;
  EXPECT_EQ(redis->held(), 0u) << "the key is free again";
}

}  // namespace
