// IDEMPOTENCY_REDIS_URL: the forms accepted, the ones refused, and the
// password kept out of every error and description.
#include "stages/idempotency/redis/redis_url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using stages::parseRedisUrl;
using stages::RedisEndpoint;

struct Accepted {
  const char* name;
  const char* url;
  const char* host;
  int port;
  const char* socketPath;
  int db;
  const char* user;
  const char* password;
  const char* described;
};

const Accepted kAccepted[] = {
    {"host_port", "redis://10.0.0.5:6379", "10.0.0.5", 6379, "", 0, "", "", "redis://10.0.0.5:6379/0"},
    {"with_db", "redis://redis.internal:6380/3", "redis.internal", 6380, "", 3, "", "", "redis://redis.internal:6380/3"},
    {"password_only", "redis://:s3cret@h:1/0", "h", 1, "", 0, "", "s3cret", "redis://:***@h:1/0"},
    {"user_password", "redis://app:pa:ss@h:6379/2", "h", 6379, "", 2, "app", "pa:ss", "redis://app:***@h:6379/2"},
    {"at_in_password", "redis://app:p@ss@h:6379", "h", 6379, "", 0, "app", "p@ss", "redis://app:***@h:6379/0"},
    {"percent_encoded", "redis://ops%2Fapp:p%40ss%3A%2fw%25@h:6379", "h", 6379, "", 0, "ops/app", "p@ss:/w%",
     "redis://ops/app:***@h:6379/0"},
    {"ipv6", "redis://[::1]:6379/1", "::1", 6379, "", 1, "", "", "redis://[::1]:6379/1"},
    {"unix", "unix:///run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", 0, "", "", "unix:///run/redis/redis.sock?db=0"},
    {"unix_db", "unix:///tmp/r.sock?db=7", "", 6379, "/tmp/r.sock", 7, "", "", "unix:///tmp/r.sock?db=7"},
    {"sentinels", "redis+sentinel://app:p%40ss@10.0.0.1:26379,[::1]:26380,s3.internal:26381/main-store/2", "", 6379, "",
     2, "app", "p@ss", "redis+sentinel://app:***@10.0.0.1:26379,[::1]:26380,s3.internal:26381/main-store/2"},
    {"one_sentinel", "redis+sentinel://s:26379/m", "", 6379, "", 0, "", "", "redis+sentinel://s:26379/m/0"},
};

// A row prints as its URL, not as the bytes of its pointers.
void PrintTo(const Accepted& row, std::ostream* os) { *os << ::testing::PrintToString(std::string(row.url)); }

class RedisUrlAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(RedisUrlAccepted, ReadsEveryPart) {
  const Accepted& row = GetParam();
  RedisEndpoint e;
  ASSERT_FALSE(parseRedisUrl(row.url, e)) << row.url;
  EXPECT_EQ(e.host, row.host);
  EXPECT_EQ(e.port, row.port);
  EXPECT_EQ(e.socketPath, row.socketPath);
  EXPECT_EQ(e.db, row.db);
  EXPECT_EQ(e.user, row.user);
  EXPECT_EQ(e.password, row.password);
  EXPECT_EQ(stages::describe(e), row.described);
}

INSTANTIATE_TEST_SUITE_P(Rows, RedisUrlAccepted, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  const char* url;
  const char* textHas;
};

const Refused kRefused[] = {
    {"tls", "rediss://:topsecret@h:6380/0", "rediss:// (TLS) is not supported"},
    {"other_scheme", "http://:topsecret@h:6379", "expected redis://host:port/db"},
    {"no_port", "redis://:topsecret@h", "missing port"},
    {"bad_port", "redis://:topsecret@h:70000", "port is not a number"},
    {"no_host", "redis://:topsecret@:6379", "missing host"},
    {"bad_db", "redis://:topsecret@h:6379/x", "database is not a number"},
    {"query_on_tcp", "redis://:topsecret@h:6379/0?db=1", "unexpected query"},
    {"no_colon_in_userinfo", "redis://topsecret@h:6379", "user:password@"},
    {"bad_escape_in_password", "redis://:topsecret%G1@h:6379", "the password has a % without two hex digits"},
    {"bad_escape_in_user", "redis://app%4:topsecret@h:6379", "the user has a % without two hex digits"},
    {"relative_socket", "unix://run/redis.sock", "must be absolute"},
    {"unix_bad_db", "unix:///r.sock?db=-1", "database is not a number"},
    {"unix_unknown_parameter", "unix:///r.sock?password=topsecret", "unknown parameter"},
    {"empty", "", "expected redis://host:port/db"},
    {"sentinel_no_name", "redis+sentinel://:topsecret@s:26379", "missing the master name"},
    {"sentinel_empty_name", "redis+sentinel://:topsecret@s:26379//1", "missing the master name"},
    {"sentinel_no_port", "redis+sentinel://:topsecret@s1:26379,s2/m", "missing port"},
    {"sentinel_empty_entry", "redis+sentinel://:topsecret@s1:26379,,s2:1/m", "missing port"},
    {"sentinel_bad_db", "redis+sentinel://:topsecret@s:26379/m/x", "database is not a number"},
    {"sentinel_query", "redis+sentinel://:topsecret@s:26379/m?db=1", "unexpected query"},
};

void PrintTo(const Refused& row, std::ostream* os) { *os << ::testing::PrintToString(std::string(row.url)); }

class RedisUrlRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(RedisUrlRefused, SaysWhyInOneLineWithoutThePassword) {
  const Refused& row = GetParam();
  RedisEndpoint e;
  http::Error error = parseRedisUrl(row.url, e);
  ASSERT_TRUE(error) << row.url;
  EXPECT_NE(error.text().find(row.textHas), std::string::npos) << error.text();
  EXPECT_NE(error.text().find("IDEMPOTENCY_REDIS_URL"), std::string::npos) << error.text();
  EXPECT_EQ(error.text().find("topsecret"), std::string::npos) << error.text();
  EXPECT_EQ(error.text().find('\n'), std::string::npos) << error.text();
}

INSTANTIATE_TEST_SUITE_P(Rows, RedisUrlRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
