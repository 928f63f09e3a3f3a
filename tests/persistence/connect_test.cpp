// Opening the database against real servers: TLS used when offered, plain after
// a refused TLS attempt, the attempts listed when none connects, the early stop on
// a wrong password or a missing database, and the run-time parameters that reach
// the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "persistence/database.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"

namespace persistence {
namespace {

using testing_support::PostgresServer;
using testing_support::sharedPostgres;

// What one open attempt left behind. Tests check error first and use db only once it is known to
// be empty, since a failed open has no connection to query.
struct Opened {
  Error error;
  std::unique_ptr<Database> db;
  std::string log;
};

// Gives openDatabase a sink that appends each record to one string, so a test can search the whole
// output or demand that it be empty.
Opened open(const std::string& settings, const ClientEnvironment& environment = {}) {
  Opened o;
  o.error =
      openDatabase(settings, environment, Log([&o](std::string_view r) { o.log += r; }), o.db);
  return o;
}

// A loopback port nothing listens on.
std::string sslOfOwnBackend(Database& db) {
  // pg_stat_ssl holds one row per backend. Filtering by pg_backend_pid() picks the connection this
  // very query runs on, and the cast to text yields "true" or "false" where a plain boolean would
  // arrive as "t" or "f".
  StatementResult r = db.query(
      Location{"t", 1}, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()", {});
  EXPECT_FALSE(r.error) << r.error.text();
  // No row or a null becomes an empty string, which equals neither "true" nor "false", so the
  // caller's comparison fails without an access past the end.
  return r.rows.empty() ? "" : r.rows[0][0].value_or("");
}

TEST(Connect, PlainAfterRefusedTlsLogsNothing) {
  PostgresServer& pg = sharedPostgres();
  pg.createDatabase("plain");
  Opened o = open(pg.settings("plain"));
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_EQ(o.log, "");
  EXPECT_EQ(sslOfOwnBackend(*o.db), "false");
  // The query on pg_stat_ssl has already run, so the first entry shows that opening sends its ping
  // ahead of any other statement. The test's own database keeps the statements of other tests out
  // of the list.
  std::vector<std::string> statements = pg.statements("plain");
  ASSERT_FALSE(statements.empty());
  EXPECT_EQ(statements.front(), "-- ping");
}

TEST(Connect, SelfSignedCertificateIsAcceptedOverTls) {
  // Needs a server of its own with TLS switched on, because the shared one refuses TLS.
  PostgresServer pg(PostgresServer::Options{.ssl = true});
  pg.createDatabase("tls");
  Opened o = open(pg.settings("tls"));
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_EQ(o.log, "");
  EXPECT_EQ(sslOfOwnBackend(*o.db), "true");
}

TEST(Connect, VerifyFullChecksCertificateAndName) {
  PostgresServer pg(PostgresServer::Options{.ssl = true});
  pg.createDatabase("verify");
  // Everything but the host, so the two opens below differ in the name alone. The server's own
  // certificate file serves as the root, which lets the chain check pass and leaves the name check
  // to decide.
  std::string base = "port=" + std::to_string(pg.port()) + " user=tivor password=" + pg.password() +
                     " dbname=verify sslmode=verify-full sslrootcert=" + pg.certificateFile();
  Opened ok = open("host=localhost " + base);
  ASSERT_FALSE(ok.error) << ok.error.text();
  EXPECT_EQ(sslOfOwnBackend(*ok.db), "true");
  // The certificate names localhost only.
  Opened wrongName = open("host=127.0.0.1 " + base);
  ASSERT_TRUE(wrongName.error);
  EXPECT_NE(wrongName.error.text().find("(127.0.0.1): tls error: "), std::string::npos)
      << wrongName.error.text();
}

TEST(Connect, UnreachableServerListsTlsAndPlainAttempts) {
  // With no listener on the port, each dial is refused at once and the test does not wait for a
  // timeout.
  int port = testing_support::freeLoopbackPort();
  Opened o = open("host=127.0.0.1 port=" + std::to_string(port) +
                  " user=tivor password=x dbname=tivor sslmode=prefer TimeZone=Europe/Vienna");
  ASSERT_TRUE(o.error);
  std::string p = std::to_string(port);
  std::string attempt = "127.0.0.1:" + p + " (127.0.0.1): dial error: ";
  std::string text = o.error.text();
  // rfind with position 0 can match only at the very start, so this is a prefix test. With several
  // attempts, each goes on its own line after a newline and a tab.
  EXPECT_EQ(text.rfind("failed to connect to `user=tivor database=tivor`:\n\t" + attempt, 0), 0u)
      << text;
  // TLS first, then plain: two attempts at the one address.
  std::size_t second = text.find("\n\t" + attempt, text.find("\n\t" + attempt) + 1);
  // The inner search finds the first attempt and the outer one resumes a character later, so npos
  // here would mean that only one attempt was listed.
  EXPECT_NE(second, std::string::npos) << text;
  // Each attempt brings exactly one tab, so counting tabs also rules out a third attempt.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\t'), 2) << text;
  // Format A, with the location of this file's open call.
  EXPECT_EQ(o.log.rfind("\r\n", 0), 0u);
  EXPECT_NE(o.log.find(" \x1b[35m"), std::string::npos);
  EXPECT_NE(o.log.find("connect_test.cpp:"), std::string::npos) << o.log;
  // The record repeats the error text whole, including its line breaks, and closes with a newline.
  EXPECT_NE(o.log.find("\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got error " +
                       text + "\n"),
            std::string::npos)
      << o.log;
}

TEST(Connect, EveryAddressWithTlsBeforeAnyWithout) {
  std::string p = std::to_string(testing_support::freeLoopbackPort());
  // No sslmode is given, so this also pins the default: TLS is tried first and plain is the
  // fallback. The single port applies to both hosts.
  Opened o = open("host=127.0.0.1,127.0.0.2 port=" + p + " user=tivor password=x dbname=tivor");
  ASSERT_TRUE(o.error);
  std::string text = o.error.text();
  auto at = [&](const std::string& host) {
    return host + ":" + p + " (" + host + "): dial error: Connection refused";
  };
  // The TLS and the plain attempt at one address read the same, so only the order of addresses
  // tells the rounds apart: .1, .2, .1, .2 here, where trying both ways per address would give .1,
  // .1, .2, .2.
  EXPECT_EQ(text, "failed to connect to `user=tivor database=tivor`:\n\t" + at("127.0.0.1") +
                      "\n\t" + at("127.0.0.2") + "\n\t" + at("127.0.0.1") + "\n\t" +
                      at("127.0.0.2"));
}

TEST(Connect, DisableTriesPlainOnly) {
  std::string p = std::to_string(testing_support::freeLoopbackPort());
  Opened o = open("host=127.0.0.1 port=" + p + " user=u password=x dbname=d sslmode=disable");
  ASSERT_TRUE(o.error);
  // A lone attempt follows the colon on the same line, without the newline and tab used for lists.
  EXPECT_EQ(o.error.text(), "failed to connect to `user=u database=d`: 127.0.0.1:" + p +
                                " (127.0.0.1): dial error: Connection refused");
}

TEST(Connect, WrongPasswordStopsAtFirstAttempt) {
  PostgresServer& pg = sharedPostgres();
  Opened o = open("host=127.0.0.1 port=" + std::to_string(pg.port()) +
                  " user=tivor password=wrong dbname=postgres sslmode=prefer");
  ASSERT_TRUE(o.error);
  // The server's code is available from the error even though the text lists the refused TLS
  // attempt ahead of it.
  EXPECT_EQ(o.error.sqlstate(), "28P01");
  // One attempt (the TLS one was refused, which does not stop): two listed.
  EXPECT_NE(o.error.text().find("tls error: server refused TLS connection"), std::string::npos)
      << o.error.text();
  EXPECT_NE(
      o.error.text().find("server error: FATAL: password authentication failed for user \"tivor\" "
                          "(SQLSTATE 28P01)"),
      std::string::npos)
      << o.error.text();
}

TEST(Connect, WrongPasswordOverTlsIsOneAttempt) {
  PostgresServer pg(PostgresServer::Options{.ssl = true});
  std::string p = std::to_string(pg.port());
  Opened o = open("host=127.0.0.1 port=" + p + " user=tivor password=wrong dbname=postgres");
  ASSERT_TRUE(o.error);
  // The password is refused inside the first, encrypted attempt, and no plain attempt follows. A
  // second one would turn the text into the tabbed list and break this equality.
  EXPECT_EQ(o.error.text(),
            "failed to connect to `user=tivor database=postgres`: 127.0.0.1:" + p +
                " (127.0.0.1): server error: FATAL: password authentication failed for user "
                "\"tivor\" (SQLSTATE 28P01)");
}

TEST(Connect, MissingDatabaseStops) {
  PostgresServer& pg = sharedPostgres();
  // The password has to be right: the server authenticates before it looks up the database, so a
  // wrong one would give 28P01 instead of 3D000.
  Opened o = open("host=127.0.0.1 port=" + std::to_string(pg.port()) +
                  " user=tivor password=" + pg.password() + " dbname=nosuchdb");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error.sqlstate(), "3D000");
  EXPECT_NE(o.error.text().find("database \"nosuchdb\" does not exist (SQLSTATE 3D000)"),
            std::string::npos)
      << o.error.text();
}

TEST(Connect, RunTimeParametersReachTheServer) {
  PostgresServer& pg = sharedPostgres();
  pg.createDatabase("params");
  // PGAPPNAME is passed in the ClientEnvironment, so the test process's own environment stays
  // untouched.
  Opened o = open(pg.settings("params"), ClientEnvironment({{"PGAPPNAME", "ansp test"}}));
  ASSERT_FALSE(o.error) << o.error.text();
  // Reads both values back from the server for this backend, which shows that they arrived there
  // and were not just parsed.
  StatementResult r = o.db->query(
      Location{"t", 1},
      "SELECT application_name, current_setting('TimeZone') FROM pg_stat_activity WHERE pid = "
      "pg_backend_pid()",
      {});
  ASSERT_FALSE(r.error) << r.error.text();
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].value_or(""), "ansp test");
  EXPECT_EQ(r.rows[0][1].value_or(""), "Europe/Vienna");
}

TEST(Connect, ZoneMissingFromHostDatabase) {
  PostgresServer& pg = sharedPostgres();
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/ansp-tz-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  Opened o = open(pg.settings("postgres"), ClientEnvironment({{"TZDIR", dir}}));
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // directory behind.
  rmdir(dir);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error.text(), "unknown time zone Europe/Vienna");
  EXPECT_NE(o.log.find("got error unknown time zone Europe/Vienna\n"), std::string::npos) << o.log;
}

TEST(Connect, ZoneUnknownToServer) {
  PostgresServer& pg = sharedPostgres();
  std::string settings = pg.settings("postgres");
  // "Europe/Vienna" is 13 characters long, so the whole name is swapped. If the settings no longer
  // held it, find would give npos and replace would throw.
  settings.replace(settings.find("Europe/Vienna"), 13, "Mars/Olympus");
  Opened o = open(settings);
  ASSERT_TRUE(o.error);
  EXPECT_NE(o.error.text().find("invalid value for parameter \"TimeZone\": \"Mars/Olympus\""),
            std::string::npos)
      << o.error.text();
}

TEST(Connect, MalformedSettingsFailBeforeAnyTraffic) {
  Opened o = open("host=127.0.0.1 password=s3cret port=abc");
  ASSERT_TRUE(o.error);
  // The settings are quoted back with the password masked as xxxxx, so s3cret does not appear in
  // the message.
  EXPECT_EQ(o.error.text(),
            "cannot parse `host=127.0.0.1 password=xxxxx port=abc`: invalid port (\"abc\" is not a "
            "port number)");
  // A parse failure is only returned, whereas failed connections and unknown zones are also
  // logged.
  EXPECT_EQ(o.log, "");
}

TEST(Connect, IdleConnectionIsPingedAfterASecond) {
  PostgresServer& pg = sharedPostgres();
  pg.createDatabase("idle");
  Opened o = open(pg.settings("idle"));
  ASSERT_FALSE(o.error) << o.error.text();
  Location at{"t", 1};
  ASSERT_FALSE(o.db->exec(at, "SELECT 1").error);
  // Two seconds clearly exceed the one-second idle limit, so the next statement must be preceded
  // by a ping.
  sleep(2);
  ASSERT_FALSE(o.db->exec(at, "SELECT 2").error);
  std::vector<std::string> s = pg.statements("idle");
  // The first ping comes from opening and the second from the pause. SELECT 1 follows the opening
  // directly and gets none of its own.
  EXPECT_EQ(s, (std::vector<std::string>{"-- ping", "SELECT 1", "-- ping", "SELECT 2"}));
}

}  // namespace
}  // namespace persistence
