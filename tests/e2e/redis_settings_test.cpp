// The Redis setting of the real binary: a TLS URL is refused at start in one
// line with status 2; an unreachable Redis does not stop start-up, and its
// error answers never show the URL's password.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"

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

TEST(RedisSetting, AnUnreachableRedisDoesNotStopStartUp) {
  int closedPort = testing_support::freeLoopbackPort();
  ChildProcess service(ANSP_BINARY, environmentWith("redis_down", "redis://app:" + std::string(kSecret) +
                                                                      "@127.0.0.1:" + std::to_string(closedPort) + "/0"));
  ASSERT_TRUE(service.waitForStdout("└")) << service.stderrText();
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

}  // namespace
