// ctest-labels: concurrency
// Finding the primary through sentinels, against a real redis-sentinel and
// redis-server on loopback: the sentinels asked in turn, what each failure
// says and whether it lasts, and the pool that reconnects to wherever the
// sentinels point, checking the role, and so follows a failover.
#include "stages/idempotency/redis/redis_sentinel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "stages/idempotency/redis/redis_client.h"
#include "support/raw_client.h"
#include "support/redis_server.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using stages::RedisEndpoint;
using testing_support::RedisServer;

constexpr const char* kLocal = "127.0.0.1";

std::string monitorConfig(const RedisServer& primary) {
  return "sentinel monitor main " + primary.address() + " " + std::to_string(primary.port()) + " 1\n";
}

// A stand-in for a sentinel whose view is out of date: it names the server it
// was last told to, to every command.
class NamingSentinel {
 public:
  void name(const RedisServer& server) {
    std::string port = std::to_string(server.port());
    fake_.setAnswer("*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(port.size()) + "\r\n" + port + "\r\n");
  }
  int port() const { return fake_.port(); }

 private:
  testing_support::ScriptedServer fake_;
};

RedisEndpoint viaSentinels(std::vector<int> ports, std::string name = "main") {
  RedisEndpoint e;
  for (int port : ports) e.sentinels.push_back({kLocal, port});
  e.masterName = std::move(name);
  return e;
}

stages::SentinelSettings quick() { return {.connectTimeout = 300ms, .commandTimeout = 300ms}; }

class RedisSentinelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::haveRedisSentinel()) GTEST_SKIP() << "redis-sentinel is not installed (scripts/common.sh)";
    ASSERT_TRUE(primary_.start());
    sentinel_ = RedisServer::sentinel(kLocal, 0, monitorConfig(primary_));
    ASSERT_TRUE(sentinel_->start());
  }

  RedisServer primary_;
  std::unique_ptr<RedisServer> sentinel_;
};

TEST_F(RedisSentinelTest, AsksTheSentinelsInTurnAndKeepsTheCredentialsAndDatabase) {
  int closed = testing_support::freeLoopbackPort();
  RedisEndpoint setting = viaSentinels({closed, sentinel_->port()});
  setting.user = "app";
  setting.password = "secret";
  setting.db = 3;
  RedisEndpoint primary;
  bool lasting = true;
  ASSERT_FALSE(stages::locatePrimary(setting, primary, quick(), &lasting));
  EXPECT_FALSE(lasting);
  EXPECT_EQ(primary.host, kLocal);
  EXPECT_EQ(primary.port, primary_.port());
  EXPECT_TRUE(primary.sentinels.empty());
  EXPECT_EQ(primary.user, "app");
  EXPECT_EQ(primary.password, "secret");
  EXPECT_EQ(primary.db, 3);

  RedisEndpoint plain;
  plain.host = "10.0.0.5";
  ASSERT_FALSE(stages::locatePrimary(plain, primary));
  EXPECT_EQ(describe(primary), "redis://10.0.0.5:6379/0") << "a plain setting is its own primary";
}

struct Unlocated {
  const char* name;
  const char* masterName;
  bool askTheSentinel, askThePrimary, askAClosedPort;
  bool lasting;
  const char* textHas;
};

const Unlocated kUnlocated[] = {
    {"unknown_name", "other", true, false, false, true, ": does not know \"other\""},
    {"not_a_sentinel", "main", false, true, false, true, ": ERR unknown command 'SENTINEL'"},
    {"nobody_listening", "main", false, false, true, false, ": Connection refused"},
    {"unknown_name_and_one_down", "other", true, false, true, false, "does not know \"other\"; 127.0.0.1:"},
};

void PrintTo(const Unlocated& row, std::ostream* os) { *os << row.name; }

class RedisSentinelUnlocated : public RedisSentinelTest, public ::testing::WithParamInterface<Unlocated> {};

TEST_P(RedisSentinelUnlocated, SaysWhatEachSentinelAnsweredAndWhetherItLasts) {
  const Unlocated& row = GetParam();
  std::vector<int> ports;
  if (row.askTheSentinel) ports.push_back(sentinel_->port());
  if (row.askThePrimary) ports.push_back(primary_.port());
  if (row.askAClosedPort) ports.push_back(testing_support::freeLoopbackPort());
  RedisEndpoint setting = viaSentinels(ports, row.masterName);
  RedisEndpoint primary;
  bool lasting = !row.lasting;
  http::Error e = stages::locatePrimary(setting, primary, quick(), &lasting);
  ASSERT_TRUE(e);
  EXPECT_EQ(lasting, row.lasting);
  EXPECT_TRUE(e.text().starts_with("redis " + describe(setting) + ": no sentinel named the primary (")) << e.text();
  EXPECT_NE(e.text().find(row.textHas), std::string::npos) << e.text();
}

INSTANTIATE_TEST_SUITE_P(Rows, RedisSentinelUnlocated, ::testing::ValuesIn(kUnlocated),
                         [](const auto& info) { return std::string(info.param.name); });

stages::RedisPoolSettings onePool() {
  stages::RedisPoolSettings s;
  s.connections = 1;
  s.connectTimeout = 300ms;
  s.commandTimeout = 300ms;
  s.reconnectPause = 0ms;
  return s;
}

TEST_F(RedisSentinelTest, ThePoolRefusesAReplicaAndFollowsTheSentinelsToTheNewPrimary) {
  RedisServer replica(kLocal, 0, {"--replicaof", kLocal, std::to_string(primary_.port())});
  ASSERT_TRUE(replica.start());
  NamingSentinel stale;
  stale.name(replica);
  stages::RedisPool pool(viaSentinels({stale.port()}), onePool());
  stages::RedisReply reply;
  stages::RedisPool::Failure failure = stages::RedisPool::Failure::kNone;
  http::Error refused = pool.ping(failure);
  EXPECT_EQ(refused.text(), "redis " + describe(pool.endpoint()) + ": primary 127.0.0.1:" +
                                std::to_string(replica.port()) + ": role: slave, not the primary");
  EXPECT_EQ(failure, stages::RedisPool::Failure::kUnreachable) << "passing: a failover may be under way";

  stale.name(primary_);
  ASSERT_FALSE(pool.command({"SET", "k", "before"}, reply));
  // A failover: the replica promoted, the old primary made its replica.
  stages::RedisEndpoint direct;
  direct.host = kLocal;
  direct.port = replica.port();
  stages::RedisPool(direct, onePool()).command({"REPLICAOF", "NO", "ONE"}, reply);
  direct.port = primary_.port();
  stages::RedisPool(direct, onePool()).command({"REPLICAOF", kLocal, std::to_string(replica.port())}, reply);
  stale.name(replica);
  http::Error readOnly = pool.command({"SET", "k", "after"}, reply);
  ASSERT_TRUE(readOnly);
  EXPECT_TRUE(readOnly.text().starts_with("redis: READONLY")) << readOnly.text();
  ASSERT_FALSE(pool.command({"SET", "k", "after"}, reply)) << "the next command reconnected to the new primary";
  ASSERT_FALSE(pool.command({"ROLE"}, reply));
  EXPECT_EQ(reply.elements.at(0).text, "master");
}

}  // namespace
