// ctest-labels: concurrency
// A Redis failover under keyed load, for real: one primary, one replica and
// three redis-sentinels, two instances of the binary that find the primary
// through the sentinels, HAProxy in front, all in network namespaces of the
// test's own (support/instance_lab.h). Each key is sent, retried at once, and
// replayed once more after the failover; the test counts the handler's runs
// per key (access-log lines over both instances), the replays that do not
// carry the answer last seen for their key (must be none), the 500s, and the
// time from the failure until keyed requests succeed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stages/idempotency/redis/redis_client.h"
#include "support/instance_lab.h"
#include "support/raw_client.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::ChildProcess;
using testing_support::countLogLines;
using testing_support::InstanceLab;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::RedisServer;

constexpr int kA = 11;
constexpr int kB = 12;
constexpr int kReplicaPort = 6380;
constexpr int kSentinelPorts[] = {26379, 26380, 26381};
constexpr int kClients = 4;

std::string sentinelUrl() {
  std::string url = "redis+sentinel://";
  for (int port : kSentinelPorts) {
    url += std::string(url.back() == '/' ? "" : ",") + InstanceLab::kBridgeAddress + ":" + std::to_string(port);
  }
  return url + "/main/0";
}

stages::RedisReply ask(int port, const stages::RedisArgv& argv) {
  stages::RedisEndpoint e;
  e.host = InstanceLab::kBridgeAddress;
  e.port = port;
  stages::RedisPool pool(e, {.connections = 1, .connectTimeout = 300ms, .commandTimeout = 300ms});
  stages::RedisReply reply;
  (void)pool.command(argv, reply);
  return reply;
}

// A field of a SENTINEL replicas/sentinels entry (a flat name, value list).
std::string field(const stages::RedisReply& entry, std::string_view name) {
  for (std::size_t i = 0; i + 1 < entry.elements.size(); i += 2) {
    if (entry.elements[i].text == name) return entry.elements[i + 1].text;
  }
  return {};
}

// Every sentinel knows the two others and the replica, linked up: a failover can start.
bool sentinelsReady() {
  for (int port : kSentinelPorts) {
    stages::RedisReply replicas = ask(port, {"SENTINEL", "replicas", "main"});
    stages::RedisReply others = ask(port, {"SENTINEL", "sentinels", "main"});
    if (replicas.elements.size() != 1 || others.elements.size() != 2) return false;
    if (field(replicas.elements[0], "flags") != "slave" || field(replicas.elements[0], "master-link-status") != "ok") {
      return false;
    }
  }
  return true;
}

std::string put(const std::string& path, const std::string& key) {
  return "PUT " + path + " HTTP/1.1\r\nHost: lab\r\nX-Idempotency-Key: " + key + "\r\nContent-Length: 0\r\n\r\n";
}

struct Seen {
  int status = 0;
  std::vector<std::string> ids;  // X-Request-Id lines: one when it ran, two when replayed
  Clock::time_point at;
};

// One client: a fresh key on its own path, sent and retried at once, one request at a time.
struct KeyedClient {
  int id = 0;
  std::vector<std::vector<Seen>> keys;  // per key, its answers in order; read once the client stopped
  // Read while it runs, to see when the failure is over.
  std::atomic<Clock::rep> lastFailure{0}, lastSuccess{0};

  std::string path(std::size_t n) const { return "/v1/ansprechpartner/" + std::to_string(100000 * (id + 1) + n); }
  std::string key(std::size_t n) const {
    std::string k = "failover-" + std::to_string(id) + "-" + std::to_string(n) + "-";
    k.resize(36, 'k');
    return k;
  }
  Seen send(std::unique_ptr<RawClient>& client, std::size_t n) {
    if (!client || !client->connected()) client = std::make_unique<RawClient>(InstanceLab::kBalancerPort);
    RawResponse r = client->roundTrip(put(path(n), key(n)));
    if (r.status == 0 || r.header("Connection") == "close") client.reset();
    Clock::time_point now = Clock::now();
    (r.status == 200 ? lastSuccess : lastFailure).store(now.time_since_epoch().count());
    if (r.status != 200) std::this_thread::sleep_for(10ms);  // a client's back-off
    return {r.status, r.all("X-Request-Id"), now};
  }
  void run(const std::atomic<bool>& stop) {
    std::unique_ptr<RawClient> client;
    while (!stop.load() && keys.size() < 20000) {
      std::size_t n = keys.size();
      keys.emplace_back();
      for (int attempt = 0; attempt < 2; ++attempt) keys[n].push_back(send(client, n));
      std::this_thread::sleep_for(1ms);
    }
  }
};

struct Failover {
  const char* name;
  bool killThePrimary;  // else SENTINEL FAILOVER, the primary kept and turned replica
};

void PrintTo(const Failover& row, std::ostream* os) { *os << row.name; }

class SentinelFailover : public ::testing::TestWithParam<Failover> {
 protected:
  void SetUp() override {
    if (!testing_support::haveRedisSentinel()) GTEST_SKIP() << "redis-sentinel is not installed (scripts/common.sh)";
    std::string why;
    if (!InstanceLab::enterPrivateNetwork(why)) GTEST_SKIP() << why;
    lab_ = std::make_unique<InstanceLab>(std::vector<int>{kA, kB});
    replica_ = std::make_unique<RedisServer>(InstanceLab::kBridgeAddress, kReplicaPort,
                                             std::vector<std::string>{"--replicaof", InstanceLab::kBridgeAddress, "6379"});
    ASSERT_TRUE(replica_->start());
    // The setting docs/scaling.md asks for: a primary whose replica has left (it was
    // promoted) refuses writes at once, instead of taking writes the new primary never sees.
    ASSERT_EQ(ask(6379, {"CONFIG", "SET", "min-replicas-to-write", "1"}).text, "OK");
    ASSERT_EQ(ask(6379, {"CONFIG", "SET", "min-replicas-max-lag", "5"}).text, "OK");
    const std::string config = std::string("sentinel monitor main ") + InstanceLab::kBridgeAddress +
                               " 6379 2\nsentinel down-after-milliseconds main 1000\n"
                               "sentinel failover-timeout main 10000\n";
    for (int port : kSentinelPorts) {
      sentinels_.push_back(RedisServer::sentinel(InstanceLab::kBridgeAddress, port, config));
      ASSERT_TRUE(sentinels_.back()->start()) << "sentinel on " << port;
    }
    // They find each other through the primary's hello messages, every 2 s.
    auto deadline = Clock::now() + 20s;
    while (!sentinelsReady() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(sentinelsReady()) << "the sentinels never saw each other and the replica";
    a_ = lab_->startInstance(kA, {"IDEMPOTENCY_REDIS_URL=" + sentinelUrl()});
    b_ = lab_->startInstance(kB, {"IDEMPOTENCY_REDIS_URL=" + sentinelUrl()});
    ASSERT_TRUE(lab_->waitUntilServing(kA, 10s));
    ASSERT_TRUE(lab_->waitUntilServing(kB, 10s));
  }

  std::unique_ptr<InstanceLab> lab_;
  std::unique_ptr<RedisServer> replica_;
  std::vector<std::unique_ptr<RedisServer>> sentinels_;
  std::unique_ptr<ChildProcess> a_, b_;
};

TEST_P(SentinelFailover, UnderKeyedLoadNoReplayIsWrongAndReRunsStayWithinTheWindow) {
  std::atomic<bool> stop{false};
  std::vector<KeyedClient> clients(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    clients[i].id = i;
    threads.emplace_back([&, i] { clients[i].run(stop); });
  }
  std::this_thread::sleep_for(1s);
  const Clock::time_point failedAt = Clock::now();
  if (GetParam().killThePrimary) {
    lab_->stopRedis();
  } else {
    ASSERT_EQ(ask(kSentinelPorts[0], {"SENTINEL", "FAILOVER", "main"}).text, "OK");
  }
  // Bounded: stop once keyed requests have succeeded for 2 s after the last failure, or after 30 s.
  auto latest = [&](std::atomic<Clock::rep> KeyedClient::*field) {
    Clock::rep last = 0;
    for (const KeyedClient& c : clients) last = std::max(last, (c.*field).load());
    return Clock::time_point(Clock::duration(last));
  };
  auto moved = [] {
    stages::RedisReply primary = ask(kSentinelPorts[0], {"SENTINEL", "get-master-addr-by-name", "main"});
    return primary.elements.size() == 2 && primary.elements[1].text == std::to_string(kReplicaPort);
  };
  bool promoted = false;
  while (Clock::now() - failedAt < 30s) {
    std::this_thread::sleep_for(100ms);
    promoted = promoted || moved();
    Clock::time_point failed = std::max(failedAt, latest(&KeyedClient::lastFailure));
    if (promoted && latest(&KeyedClient::lastSuccess) - failed > 2s) break;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(promoted) << "the sentinels promoted the replica";
  EXPECT_EQ(ask(kReplicaPort, {"ROLE"}).elements.at(0).text, "master");
  const double recovery =
      std::chrono::duration<double>(std::max(failedAt, latest(&KeyedClient::lastFailure)) - failedAt).count();
  // Every key once more, now that the failover is over: its answer, or a re-run when it was lost.
  for (KeyedClient& c : clients) {
    std::unique_ptr<RawClient> client;
    for (std::size_t n = 0; n < c.keys.size(); ++n) c.keys[n].push_back(c.send(client, n));
  }
  std::this_thread::sleep_for(200ms);
  const std::string logs = a_->stdoutText() + b_->stdoutText();
  int keys = 0, runs = 0, reRuns = 0, wrongReplays = 0, errors = 0, carriedOut = 0, changed = 0;
  std::vector<std::string> wrong;
  for (const KeyedClient& c : clients) {
    for (std::size_t n = 0; n < c.keys.size(); ++n) {
      ++keys;
      int ran = countLogLines(logs, "PUT", c.path(n));
      runs += ran;
      reRuns += std::max(0, ran - 1);
      std::string answer, first;
      for (const Seen& s : c.keys[n]) {
        if (s.status != 200) {
          ++errors;
          continue;
        }
        bool replayed = s.ids.size() == 2;
        const std::string& stored = replayed ? s.ids[1] : s.ids.at(0);
        if (replayed && !answer.empty() && stored != answer) {
          ++wrongReplays;
          wrong.push_back(c.key(n) + ": replayed " + stored + " after " + answer);
        }
        answer = stored;
        if (first.empty()) first = stored;
      }
      if (answer != first) ++changed;
    }
  }
  for (const std::string& err : {a_->stderrText(), b_->stderrText()}) {
    for (std::size_t at = err.find("was carried out"); at != std::string::npos; at = err.find("was carried out", at + 1)) {
      ++carriedOut;
    }
  }
  std::printf("[ FAILOVER ] %s: %d keys, %d handler runs, %d re-runs, %d answers changed by a re-run, %d wrong replays, "
              "%d non-200 answers (%d after the handler ran), recovery %.2f s\n",
              GetParam().name, keys, runs, reRuns, changed, wrongReplays, errors, carriedOut, recovery);
  RecordProperty("re_runs", reRuns);
  RecordProperty("recovery_ms", static_cast<int>(recovery * 1000));
  EXPECT_EQ(wrongReplays, 0) << (wrong.empty() ? "" : wrong.front());
  EXPECT_GT(keys, 200) << "a steady load the whole time";
  EXPECT_GE(runs, keys - errors) << "every key ran at least once";
  // The window: the requests in flight at the failure (one per client) and the
  // answers stored within the replication lag before it.
  EXPECT_LE(reRuns, 2 * kClients);
  EXPECT_LT(recovery, 15.0) << "keyed requests succeed again once the sentinels have promoted the replica";
  EXPECT_EQ(a_->wait(0ms), -1) << "A still runs";
  EXPECT_EQ(b_->wait(0ms), -1) << "B still runs";
}

const Failover kFailovers[] = {{"primary_killed", true}, {"sentinel_failover", false}};

INSTANTIATE_TEST_SUITE_P(Rows, SentinelFailover, ::testing::ValuesIn(kFailovers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
