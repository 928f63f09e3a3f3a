// The Redis setting of the real binary: a TLS URL, and a Redis that refuses the
// setting for good, are refused at start in one line with status 2; an
// unreachable Redis does not stop start-up, and its error answers never show
// the URL's password. With sentinels, the same check applies to the primary
// they name.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"
#include "support/redis_server.h"
#include "support/scripted_server.h"

namespace {

using testing_support::ChildProcess;
using testing_support::RawClient;

constexpr std::string_view kSecret = "Rz4Tq8Lm";

std::vector<std::string> environmentWith(const std::string& db, const std::string& redisUrl) {
  testing_support::PostgresServer& pg = testing_support::sharedPostgres();
  pg.createDatabase(db);
  std::vector<std::string> env = testing_support::serviceEnvironment(pg.port(), pg.password(), db);
  env.push_back("IDEMPOTENCY_REDIS_URL=" + redisUrl);
  return env;
}

TEST(RedisSetting, ATlsUrlIsRefusedInOneLineWithStatus2) {
  ChildProcess service(ANSP_BINARY, environmentWith("redis_tls", "rediss://app:" + std::string(kSecret) + "@cache:6380/0"));
  EXPECT_EQ(service.wait(), 2);
  std::string err = service.stderrText();
  EXPECT_TRUE(err.starts_with("panic: IDEMPOTENCY_REDIS_URL: rediss:// (TLS) is not supported")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  EXPECT_EQ(err.find(kSecret), std::string::npos);
  EXPECT_EQ(service.stdoutText().find("┌"), std::string::npos) << "no banner";
}

struct Refusal {
  const char* name;
  std::vector<std::string> serverArgs;          // of the redis-server; none for another server
  std::function<std::string(int port)> url;
  const char* cause;                            // after "panic: IDEMPOTENCY_REDIS_URL: redis <url>: "
};

std::string local(int port, std::string_view credentials, int db) {
  return "redis://" + std::string(credentials) + "127.0.0.1:" + std::to_string(port) + "/" + std::to_string(db);
}

const std::string kPass = "--requirepass";

const Refusal kRefusals[] = {
    {"wrong_password", {kPass, std::string(kSecret)}, [](int p) { return local(p, ":Wr0ng@", 0); },
     "auth: WRONGPASS invalid username-password pair or user is disabled."},
    {"no_password", {kPass, std::string(kSecret)}, [](int p) { return local(p, "", 0); },
     "ping: NOAUTH Authentication required."},
    {"password_not_configured", {}, [](int p) { return local(p, ":" + std::string(kSecret) + "@", 0); },
     "auth: ERR AUTH <password> called without any password configured for the default user. Are you sure your "
     "configuration is correct?"},
    {"db_out_of_range", {}, [](int p) { return local(p, "", 16); }, "select: ERR DB index is out of range"},
    {"evicting_volatile_ttl", {"--maxmemory-policy", "volatile-ttl"}, [](int p) { return local(p, "", 0); },
     "maxmemory-policy is volatile-ttl: Redis may evict the key locks under it; set it to noeviction"},
    {"evicting_allkeys_lru", {"--maxmemory-policy", "allkeys-lru"}, [](int p) { return local(p, "", 0); },
     "maxmemory-policy is allkeys-lru: Redis may evict the key locks under it; set it to noeviction"},
    {"not_a_redis", {}, [](int p) { return local(p, ":" + std::string(kSecret) + "@", 0); },
     "connect: Server closed the connection: not a Redis server"},
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RedisRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RedisRefusal, StopsStartUpInOneLineWithStatus2) {
  const Refusal& row = GetParam();
  if (!testing_support::haveRedisServer()) GTEST_SKIP() << "redis-server is not installed (scripts/common.sh)";
  std::unique_ptr<testing_support::RedisServer> redis;
  std::unique_ptr<testing_support::ScriptedServer> other;
  int port = 0;
  if (std::string(row.name) == "not_a_redis") {
    // Another server on the port: it reads what it is sent and closes the connection.
    other = std::make_unique<testing_support::ScriptedServer>();
    port = other->port();
  } else {
    redis = std::make_unique<testing_support::RedisServer>("127.0.0.1", 0, row.serverArgs);
    ASSERT_TRUE(redis->start());
    port = redis->port();
  }
  std::string url = row.url(port);
  ChildProcess service(ANSP_BINARY, environmentWith(std::string("redis_refusal_") + row.name, url));
  EXPECT_EQ(service.wait(), 2);
  std::string err = service.stderrText();
  std::string described = local(port, url.find('@') == std::string::npos ? "" : ":***@", url.ends_with("/16") ? 16 : 0);
  EXPECT_EQ(err, "panic: IDEMPOTENCY_REDIS_URL: redis " + described + ": " + row.cause + "\n");
  EXPECT_EQ(service.stdoutText().find("┌"), std::string::npos) << "no banner";
}

INSTANTIATE_TEST_SUITE_P(Rows, RedisRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Starts without a word on standard error and stores a keyed answer.
void expectStartsQuietlyAndStores(ChildProcess& service) {
  ASSERT_TRUE(service.waitForStdout("└")) << service.stderrText();
  EXPECT_EQ(service.stderrText(), "");
  testing_support::RawResponse stored = RawClient(3000).roundTrip(
      "POST /v1/ansprechpartner/new HTTP/1.1\r\nHost: x\r\nX-Idempotency-Key: 00000000-1111-2222-3333-444444444444\r\n"
      "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(stored.status, 200) << stored.body;
}

TEST(RedisSetting, APercentEncodedPasswordLogsIn) {
  if (!testing_support::haveRedisServer()) GTEST_SKIP() << "redis-server is not installed (scripts/common.sh)";
  testing_support::RedisServer redis("127.0.0.1", 0, {kPass, "p@ss:/w%"});
  ASSERT_TRUE(redis.start());
  ChildProcess service(ANSP_BINARY, environmentWith("redis_encoded", local(redis.port(), ":p%40ss%3A%2Fw%25@", 0)));
  expectStartsQuietlyAndStores(service);
}

TEST(RedisSetting, APolicyThatCannotBeReadIsSaidAndStartUpGoesOn) {
  if (!testing_support::haveRedisServer()) GTEST_SKIP() << "redis-server is not installed (scripts/common.sh)";
  testing_support::RedisServer redis("127.0.0.1", 0, {"--rename-command", "CONFIG", ""});
  ASSERT_TRUE(redis.start());
  ChildProcess service(ANSP_BINARY, environmentWith("redis_no_config", local(redis.port(), "", 0)));
  ASSERT_TRUE(service.waitForStdout("└")) << service.stderrText();
  EXPECT_EQ(service.stderrText(),
            "IDEMPOTENCY_REDIS_URL: cannot read maxmemory-policy (redis: ERR unknown command 'CONFIG', with args "
            "beginning with: 'GET' 'maxmemory-policy' ): it must be noeviction, or Redis may evict the key locks\n");
}

TEST(RedisSetting, AnUnreachableRedisDoesNotStopStartUp) {
  int closedPort = testing_support::freeLoopbackPort();
  ChildProcess service(ANSP_BINARY, environmentWith("redis_down", "redis://app:" + std::string(kSecret) +
                                                                      "@127.0.0.1:" + std::to_string(closedPort) + "/0"));
  ASSERT_TRUE(service.waitForStdout("└")) << service.stderrText();
  EXPECT_EQ(service.stderrText(), "IDEMPOTENCY_REDIS_URL: redis redis://app:***@127.0.0.1:" + std::to_string(closedPort) +
                                      "/0: connect: Connection refused; starting anyway: requests with a key get error "
                                      "answers until it answers\n");
  RawClient client(3000);
  testing_support::RawResponse failed = client.roundTrip(
      "POST /v1/ansprechpartner/new HTTP/1.1\r\nHost: x\r\nX-Idempotency-Key: 00000000-1111-2222-3333-444444444444\r\n"
      "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "failed to write cached response at fastpath: failed to read response: redis redis://app:***@127.0.0.1:" +
                             std::to_string(closedPort) + "/0: connect: Connection refused");
  testing_support::RawResponse plain = client.roundTrip("GET /v1/ansprechpartner/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(plain.status, 200);
  service.signal(SIGKILL);
  service.wait();
  EXPECT_EQ(service.stdoutText().find(kSecret), std::string::npos);
  EXPECT_EQ(service.stderrText().find(kSecret), std::string::npos);
}

struct SentinelRefusal {
  const char* name;
  std::string credentials;
  std::string masterName;
  std::string cause;  // after "panic: IDEMPOTENCY_REDIS_URL: redis <url>: "
};

TEST(RedisSetting, WithSentinelsTheNamedPrimaryIsCheckedAndAnUnknownNameRefused) {
  if (!testing_support::haveRedisSentinel()) GTEST_SKIP() << "redis-sentinel is not installed (scripts/common.sh)";
  testing_support::RedisServer primary("127.0.0.1", 0, {kPass, std::string(kSecret)});
  ASSERT_TRUE(primary.start());
  auto sentinel = testing_support::RedisServer::sentinel(
      "127.0.0.1", 0, "sentinel monitor main 127.0.0.1 " + std::to_string(primary.port()) + " 1\n" +
                          "sentinel auth-pass main " + std::string(kSecret) + "\n");
  ASSERT_TRUE(sentinel->start());
  std::string at = "127.0.0.1:" + std::to_string(sentinel->port());
  std::string named = "primary 127.0.0.1:" + std::to_string(primary.port());
  const SentinelRefusal rows[] = {
      {"wrong_password", ":Wr0ng@", "main",
       named + ": auth: WRONGPASS invalid username-password pair or user is disabled."},
      {"no_password", "", "main", named + ": role: NOAUTH Authentication required."},
      {"unknown_name", ":" + std::string(kSecret) + "@", "other",
       "no sentinel named the primary (" + at + ": does not know \"other\")"},
  };
  for (const SentinelRefusal& row : rows) {
    std::string url = "redis+sentinel://" + row.credentials + at + "/" + row.masterName;
    ChildProcess service(ANSP_BINARY, environmentWith(std::string("redis_sentinel_") + row.name, url));
    EXPECT_EQ(service.wait(), 2) << row.name;
    std::string described = "redis+sentinel://" + std::string(row.credentials.empty() ? "" : ":***@") + at + "/" +
                            row.masterName + "/0";
    EXPECT_EQ(service.stderrText(), "panic: IDEMPOTENCY_REDIS_URL: redis " + described + ": " + row.cause + "\n")
        << row.name;
  }
  std::string url = "redis+sentinel://:" + std::string(kSecret) + "@" + at + "/main";
  ChildProcess service(ANSP_BINARY, environmentWith("redis_sentinel_ok", url));
  expectStartsQuietlyAndStores(service);
}

TEST(RedisSetting, SentinelsThatCannotBeReachedDoNotStopStartUp) {
  int one = testing_support::freeLoopbackPort();
  int two = testing_support::freeLoopbackPort();
  std::string sentinels = "127.0.0.1:" + std::to_string(one) + ",127.0.0.1:" + std::to_string(two);
  ChildProcess service(ANSP_BINARY, environmentWith("redis_sentinels_down", "redis+sentinel://:" + std::string(kSecret) +
                                                                                "@" + sentinels + "/main"));
  ASSERT_TRUE(service.waitForStdout("└")) << service.stderrText();
  EXPECT_EQ(service.stderrText(), "IDEMPOTENCY_REDIS_URL: redis redis+sentinel://:***@" + sentinels +
                                      "/main/0: no sentinel named the primary (127.0.0.1:" + std::to_string(one) +
                                      ": Connection refused; 127.0.0.1:" + std::to_string(two) +
                                      ": Connection refused); starting anyway: requests with a key get error answers "
                                      "until it answers\n");
  service.signal(SIGKILL);
  service.wait();
}

}  // namespace
