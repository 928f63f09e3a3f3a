/*
 * Checks how settings are read from environment variables and how the database part becomes a
 * connection string. Each test passes a lookup over a map in place of the process's environment,
 * then examines either the filled struct or the returned error. An error converts to true, so
 * ASSERT_FALSE around a reader means that it succeeded and the struct may be examined. Password
 * files are real ones under /tmp, and composed connection strings are also fed to the persistence
 * parser to show that both sides agree.
 */
#include "main/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "persistence/settings_text.h"

namespace main_ {
namespace {

// Copies of the returned lookup share one map, so the pointers it hands out stay valid while any
// copy lives. An unset name gives nullptr and a name set to nothing gives "", as getenv does.
Getenv fakeEnv(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

TEST(Settings, DefaultsWithHostAndPasswordInTableOrder) {
  DatabaseSettings s;
  ASSERT_FALSE(
      settingsFromEnvironment(fakeEnv({{"DB_HOST", "db.local"}, {"DB_PASSWORD", "0a1b"}}), s));
  EXPECT_EQ(connectionString(s),
            "host=db.local user=tivor password=0a1b dbname=tivor port=5432 sslmode=prefer "
            "TimeZone=Europe/Vienna");
}

TEST(Settings, HostAndPasswordLeftOutWhenAbsent) {
  DatabaseSettings s;
  // Covers both kinds of absence: the host is set but empty, the password is not set at all.
  // Neither key may appear in the text.
  ASSERT_FALSE(settingsFromEnvironment(fakeEnv({{"DB_HOST", ""}}), s));
  EXPECT_EQ(connectionString(s),
            "user=tivor dbname=tivor port=5432 sslmode=prefer TimeZone=Europe/Vienna");
}

TEST(Settings, PasswordFromFile) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char path[] = "/tmp/ansp-pw-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // settings are read. Its line end must not become part of the password.
  std::ofstream(path) << "s3cret\n";
  DatabaseSettings s;
  ASSERT_FALSE(settingsFromEnvironment(fakeEnv({{"DB_PASSWORD_FILE", path}}), s));
  unlink(path);
  EXPECT_EQ(s.password, "s3cret");
}

// The system's reason follows the path: each asks for another fix.
TEST(Settings, UnreadablePasswordFileSaysWhy) {
  char dir[] = "/tmp/ansp-pwdir-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string refused = std::string(dir) + "/refused";
  std::ofstream(refused) << "s3cret\n";
  chmod(refused.c_str(), 0);
  // Each row fails for a different system reason. On Linux a directory can be opened for reading
  // and only the read fails, so that error has to be reported too. The refused file also serves as
  // the parent that is no directory.
  struct Row {
    const char* name;
    std::string path;
    std::string text;
  } rows[] = {
      {"missing", "/nonexistent/pw", "cannot read DB_PASSWORD_FILE /nonexistent/pw: No such file or directory"},
      {"a directory", dir, "cannot read DB_PASSWORD_FILE " + std::string(dir) + ": Is a directory"},
      {"below a file", refused + "/pw", "cannot read DB_PASSWORD_FILE " + refused + "/pw: Not a directory"},
      {"no permission", refused, "cannot read DB_PASSWORD_FILE " + refused + ": Permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Root reads a file whatever its mode.
    if (geteuid() == 0 && std::string_view(row.name) == "no permission") continue;
    DatabaseSettings s;
    http::Error e = settingsFromEnvironment(fakeEnv({{"DB_PASSWORD_FILE", row.path}}), s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), row.text);
  }
  // rmdir removes only an empty directory, so the file goes first. Its mode of 0 does not matter:
  // unlinking needs rights on the directory, not on the file.
  unlink(refused.c_str());
  rmdir(dir);
}

// What start-up composes, the persistence layer reads back value for value, also
// for values that need quoting.
TEST(Settings, ComposedTextParsesBack) {
  struct Case {
    std::map<std::string, std::string> env;
  } cases[] = {
      {{{"DB_HOST", "127.0.0.1"}, {"DB_PASSWORD", std::string(64, 'f')}}},
      {{{"DB_HOST", "h"},
        {"DB_PASSWORD", "with space ' and \\ back"},
        {"DB_USER", "u"},
        {"DB_NAME", "n"},
        {"DB_PORT", "6543"},
        {"DB_SSLMODE", "verify-full"},
        {"DB_TIMEZONE", "UTC"}}},
      {{{"DB_PASSWORD", ""}}},
  };
  for (const Case& c : cases) {
    DatabaseSettings s;
    ASSERT_FALSE(settingsFromEnvironment(fakeEnv(c.env), s));
    persistence::ParsedSettings p;
    persistence::Error e = persistence::parseSettings(connectionString(s), p);
    ASSERT_FALSE(e) << e.text();
    // Keeps a key that the text leaves out (nullopt) apart from one with an empty value.
    auto value = [&](const char* key) -> std::optional<std::string> {
      if (const std::string* v = p.clientValue(key)) return *v;
      return std::nullopt;
    };
    EXPECT_EQ(value("host"), s.host);
    EXPECT_EQ(value("password"), s.password);
    EXPECT_EQ(value("user"), s.user);
    EXPECT_EQ(value("dbname"), s.dbname);
    EXPECT_EQ(value("port"), s.port);
    EXPECT_EQ(value("sslmode"), s.sslmode);
    // Comparing the whole list also shows that no other setting ends up among the runtime ones.
    EXPECT_EQ(p.runtime, (persistence::KeyValues{{"TimeZone", s.timeZone}}));
    EXPECT_EQ(p.timeZone, s.timeZone);
  }
}

}  // namespace
}  // namespace main_

namespace main_ {
namespace {

TEST(ReadSettings, NoneSetLeavesTheDefaults) {
  Settings s;
  ASSERT_FALSE(readSettings(fakeEnv({}), false, s));
  EXPECT_FALSE(s.chain.redis);
  EXPECT_FALSE(s.drain);
  // 256 MiB, that is 268435456 bytes.
  EXPECT_EQ(s.chain.idempotencyStoreBytes, std::size_t{256} << 20);
  EXPECT_EQ(s.chain.procRoot, "/proc");
  EXPECT_EQ(connectionString(s.database),
            "user=tivor dbname=tivor port=5432 sslmode=prefer TimeZone=Europe/Vienna");
}

TEST(ReadSettings, TheStoreBoundIsReadInWholeMiB) {
  Settings s;
  ASSERT_FALSE(readSettings(fakeEnv({{"IDEMPOTENCY_STORE_MB", "1024"}}), false, s));
  EXPECT_EQ(s.chain.idempotencyStoreBytes, std::size_t{1024} << 20);
}

TEST(ReadSettings, RedisAndDrainRead) {
  Settings s;
  ASSERT_FALSE(readSettings(
      fakeEnv({{"IDEMPOTENCY_REDIS_URL", "redis://:pw@10.0.0.9:6380/2"}, {"DRAIN_SECONDS", "25"}}), false, s));
  // Asserted, not just expected, because the next lines dereference it.
  ASSERT_TRUE(s.chain.redis);
  EXPECT_EQ(s.chain.redis->host, "10.0.0.9");
  EXPECT_EQ(s.chain.redis->port, 6380);
  EXPECT_EQ(s.chain.redis->db, 2);
  ASSERT_TRUE(s.drain);
  EXPECT_EQ(s.drain->count(), 25);
}

TEST(ReadSettings, ColoursAndProcRoot) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    // Passed to readSettings as its second argument. The TERM and NO_COLOR rows set it to true, so
    // that only the variable can turn the colours off.
    bool terminal;
    bool colors;
    std::string procRoot;
  };
  const Row rows[] = {
      {"a terminal", {}, true, true, "/proc"},
      {"no terminal", {}, false, false, "/proc"},
      {"TERM=dumb", {{"TERM", "dumb"}}, true, false, "/proc"},
      {"NO_COLOR=1", {{"NO_COLOR", "1"}}, true, false, "/proc"},
      {"HOST_PROC set", {{"HOST_PROC", "/host/proc"}}, false, false, "/host/proc"},
      {"HOST_PROC empty", {{"HOST_PROC", ""}}, false, false, "/proc"},
  };
  for (const Row& row : rows) {
    Settings s;
    ASSERT_FALSE(readSettings(fakeEnv(row.env), row.terminal, s)) << row.name;
    EXPECT_EQ(s.colors, row.colors) << row.name;
    // Compared as an optional, so a value left unset fails even where the colours are off.
    EXPECT_EQ(s.chain.logColors, std::optional<bool>(row.colors)) << row.name;
    EXPECT_EQ(s.chain.procRoot, row.procRoot) << row.name;
  }
}

TEST(ReadSettings, MalformedValuesAreRefusedWithoutThePassword) {
  struct Row {
    const char* name;
    const char* value;
    const char* textHas;
  };
  // Each row sets one variable, so the error can come from that one alone. 0 and 3601 lie just
  // outside 1 to 3600 seconds. "1.5" and "256M" begin with valid digits, so a reader that stops at
  // the first other character would wrongly accept them.
  const Row rows[] = {
      {"IDEMPOTENCY_REDIS_URL", "rediss://:hunter2@cache:6380/0", "rediss:// (TLS) is not supported"},
      {"IDEMPOTENCY_REDIS_URL", "redis://:hunter2@cache", "missing port"},
      {"DRAIN_SECONDS", "0", "invalid DRAIN_SECONDS"},
      {"DRAIN_SECONDS", "ten", "invalid DRAIN_SECONDS"},
      {"DRAIN_SECONDS", "3601", "invalid DRAIN_SECONDS"},
      {"IDEMPOTENCY_STORE_MB", "0", "invalid IDEMPOTENCY_STORE_MB"},
      {"IDEMPOTENCY_STORE_MB", "1.5", "invalid IDEMPOTENCY_STORE_MB"},
      {"IDEMPOTENCY_STORE_MB", "256M", "invalid IDEMPOTENCY_STORE_MB"},
      {"IDEMPOTENCY_STORE_MB", "-3", "invalid IDEMPOTENCY_STORE_MB"},
      {"IDEMPOTENCY_STORE_MB", "99999999999", "invalid IDEMPOTENCY_STORE_MB"},
      {"DB_PASSWORD_FILE", "/nonexistent/pw", "cannot read DB_PASSWORD_FILE"},
  };
  for (const Row& row : rows) {
    Settings s;
    http::Error e = readSettings(fakeEnv({{row.name, row.value}}), false, s);
    ASSERT_TRUE(e) << row.value;
    EXPECT_NE(e.text().find(row.textHas), std::string::npos) << e.text();
    // Only the Redis rows carry this password; their error text must explain the fault without
    // quoting the URL whole.
    EXPECT_EQ(e.text().find("hunter2"), std::string::npos) << e.text();
  }
}

}  // namespace
}  // namespace main_
