// ctest-labels: concurrency
// The pooled Redis client against a real redis-server on loopback: the
// commands of concurrent callers share connections, each caller gets its own
// replies, and a failing connection fails its callers at once and is replaced.
#include "stages/idempotency/redis/redis_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_endpoint.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using stages::RedisArgv;
using stages::RedisPool;
using stages::RedisPoolSettings;
using stages::RedisReply;
using testing_support::endpointOf;
using testing_support::RedisServer;

RedisPoolSettings settings(std::size_t connections) {
  RedisPoolSettings s;
  s.connections = connections;
  s.connectTimeout = 300ms;
  s.commandTimeout = 300ms;
  s.reconnectPause = 50ms;
  return s;
}

// Runs body(i) on n threads at once and waits for all of them.
template <typename Body>
void onThreads(int n, Body body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(body, i);
  for (std::thread& t : threads) t.join();
}

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::haveRedisServer()) GTEST_SKIP() << "redis-server is not installed (scripts/common.sh)";
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override {
    if (server_.running()) ::kill(server_.pid(), SIGCONT);
  }

  RedisServer server_;
};

TEST_F(RedisClientTest, ConcurrentCallersEachGetTheirOwnReplies) {
  RedisPool pool(endpointOf(server_), settings(2));
  std::atomic<int> wrong{0}, failed{0};
  onThreads(24, [&](int t) {
    for (int i = 0; i < 150; ++i) {
      // Binary-safe, and distinct per caller and round: a reply handed to the
      // wrong caller shows as a wrong value.
      std::string key = "k\r\n" + std::to_string(t) + std::string(1, '\0') + std::to_string(i);
      std::string value = "v" + std::to_string(t * 1000 + i) + std::string(i % 7, '\n');
      const RedisArgv commands[] = {{"SET", key, value}, {"GET", key}, {"DEL", key}};
      std::vector<RedisReply> replies;
      if (pool.pipeline(commands, replies)) {
        ++failed;
        continue;
      }
      if (replies.size() != 3 || replies[0].text != "OK" || replies[1].text != value || replies[2].integer != 1) {
        ++wrong;
      }
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RedisClientTest, ARedisErrorReachesOnlyItsCaller) {
  RedisPool pool(endpointOf(server_), settings(1));
  std::atomic<int> unexpected{0};
  onThreads(8, [&](int t) {
    for (int i = 0; i < 100; ++i) {
      bool bad = (t + i) % 3 == 0;
      RedisReply reply;
      http::Error e = bad ? pool.command({"NOSUCHCOMMAND"}, reply) : pool.command({"PING"}, reply);
      if (bad != static_cast<bool>(e) || (!bad && reply.text != "PONG")) ++unexpected;
    }
  });
  EXPECT_EQ(unexpected.load(), 0);
}

TEST_F(RedisClientTest, ABrokenConnectionFailsEveryCallerOnItAndIsReplaced) {
  RedisPool pool(endpointOf(server_), settings(1));
  RedisReply reply;
  ASSERT_FALSE(pool.command({"PING"}, reply));
  // One caller's command keeps the only connection busy; the others queue behind it.
  std::atomic<int> failures{0}, done{0};
  std::thread holder([&] {
    RedisReply r;
    if (pool.command({"BLPOP", "nothing-here", "0.25"}, r)) ++failures;
    ++done;
  });
  std::this_thread::sleep_for(50ms);
  std::vector<std::thread> queued;
  for (int i = 0; i < 6; ++i) {
    queued.emplace_back([&] {
      RedisReply r;
      if (pool.command({"PING"}, r)) ++failures;
      ++done;
    });
  }
  std::this_thread::sleep_for(50ms);
  server_.stop();
  holder.join();
  for (std::thread& t : queued) t.join();
  EXPECT_EQ(done.load(), 7);
  EXPECT_EQ(failures.load(), 7) << "every caller on the broken connection gets an error";
  ASSERT_TRUE(server_.start());
  std::this_thread::sleep_for(100ms);  // past the reconnect pause
  http::Error e = pool.command({"PING"}, reply);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(reply.text, "PONG");
}

TEST_F(RedisClientTest, AStoppedServerGivesErrorsWithinTheTimeOutsNotAHang) {
  RedisPool pool(endpointOf(server_), settings(2));
  RedisReply reply;
  ASSERT_FALSE(pool.command({"PING"}, reply));
  ASSERT_EQ(::kill(server_.pid(), SIGSTOP), 0);
  std::atomic<int> failures{0}, timedOut{0};
  auto start = std::chrono::steady_clock::now();
  onThreads(8, [&](int) {
    RedisReply r;
    http::Error e = pool.command({"PING"}, r);
    if (e) ++failures;
    if (e && e.text().ends_with(": read: timed out")) ++timedOut;
  });
  auto took = std::chrono::steady_clock::now() - start;
  ::kill(server_.pid(), SIGCONT);
  EXPECT_EQ(failures.load(), 8);
  EXPECT_GE(timedOut.load(), 1) << "a command past its time-out says so";
  // Each batch ends within a connect and a command time-out (0.3 s each).
  EXPECT_LT(took, 4s);
  http::Error e;
  for (int i = 0; i < 20; ++i) {
    e = pool.command({"PING"}, reply);
    if (!e) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(e) << "the pool serves again once Redis runs: " << e.text();
  EXPECT_EQ(reply.text, "PONG");
}

}  // namespace
