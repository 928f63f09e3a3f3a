// The real binary's database steps: the statements of a first and a second
// start, and the failed opens that end the process with status 2 before port
// 3000 is bound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"

namespace {

using testing_support::ChildProcess;
using testing_support::PostgresServer;
using testing_support::RawClient;
using testing_support::sharedPostgres;

const std::string kInsertStart = "INSERT INTO \"ansprechpartners\" (\"created_at\",";

std::vector<std::string> environmentFor(const std::string& db) {
  return testing_support::serviceEnvironment(sharedPostgres().port(), sharedPostgres().password(),
                                             db);
}

// Pings are dropped so that the counts and positions checked below depend on the real statements
// alone.
std::vector<std::string> withoutPings(std::vector<std::string> s) {
  std::erase(s, "-- ping");
  return s;
}

// Status 200 needs both halves of the service: the HTTP side must answer on port 3000 and the
// database must deliver record 1, which the first start inserts. A refused connection counts as
// not serving.
bool servesOn3000() {
  RawClient client(3000);
  if (!client.connected()) return false;
  return client.roundTrip("GET /v1/ansprechpartner/1 HTTP/1.1\r\nHost: x\r\n\r\n").status == 200;
}

// Both starts use the same database. The first finds it empty, creates the table and inserts the
// sample row; the second meets that row, so its insert breaks the unique e-mail constraint, is
// logged and rolled back, and the service still comes up.
TEST(DatabaseStartup, FirstAndSecondStart) {
  sharedPostgres().createDatabase("first_second");
  std::vector<std::string> env = environmentFor("first_second");
  {
    // This object is destroyed at the end of the block, before the second start, because both
    // services want port 3000.
    ChildProcess service(ANSP_BINARY, env);
    ASSERT_TRUE(service.waitForStdout("└")) << service.stdoutText() << service.stderrText();
    EXPECT_TRUE(servesOn3000());
    // No persistence record: they all begin with CR LF.
    EXPECT_EQ(service.stdoutText().find("\r\n"), std::string::npos) << service.stdoutText();
    std::vector<std::string> s = withoutPings(sharedPostgres().statements("first_second"));
    // Asserted rather than expected, since the lines below index up to s[5].
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[0].rfind("SELECT count(*) FROM information_schema.tables", 0), 0u);
    EXPECT_EQ(s[1].rfind("CREATE TABLE \"ansprechpartners\" (", 0), 0u);
    EXPECT_EQ(s[2].rfind("CREATE INDEX IF NOT EXISTS \"idx_ansprechpartners_deleted_at\"", 0), 0u);
    EXPECT_EQ(s[3], "begin");
    EXPECT_EQ(s[4].rfind(kInsertStart, 0), 0u);
    EXPECT_EQ(s[5], "commit");
  }
  // Counted with the pings included, because it serves as an offset into the unfiltered list
  // fetched after the second start. Filtering comes only after the slice.
  std::size_t before = sharedPostgres().statements("first_second").size();
  ChildProcess again(ANSP_BINARY, env);
  ASSERT_TRUE(again.waitForStdout("└")) << again.stdoutText() << again.stderrText();
  EXPECT_TRUE(servesOn3000());
  std::string out = again.stdoutText();
  // One whole record: CR LF, time stamp, source position, the error with its SQLSTATE, the
  // duration, zero rows and the failed INSERT. The escape sequences are the terminal colours, so a
  // change of colour fails the test too.
  std::regex formatB(
      "\r\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \x1b\\[31;1m[^ ]*src/main/main\\.cpp:\\d+ "
      "\x1b\\[35;1mERROR: duplicate key value violates unique constraint "
      "\"uni_ansprechpartners_e_mail\" \\(SQLSTATE "
      "23505\\)\n\x1b\\[0m\x1b\\[33m\\[\\d+\\.\\d{3}ms\\] "
      "\x1b\\[34;1m\\[rows:0\\]\x1b\\[0m INSERT INTO \"ansprechpartners\" [^\n]* RETURNING "
      "\"id\"\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, formatB)) << out;
  // The search starts one character behind the record's own CR LF. Any further record would bring
  // another one.
  EXPECT_EQ(out.find("\r\n", static_cast<std::size_t>(m.position(0)) + 1), std::string::npos)
      << "exactly one record";
  std::vector<std::string> all = sharedPostgres().statements("first_second");
  std::vector<std::string> second =
      withoutPings({all.begin() + static_cast<long>(before), all.end()});
  // Keeps the subtractions from size() below from wrapping around.
  ASSERT_GE(second.size(), 3u);
  // All but the last three statements must be reads. With five statements, indexes 0 and 1 are
  // checked here, and 2 to 4 are begin, insert and rollback.
  for (std::size_t i = 0; i + 3 < second.size(); ++i) {
    EXPECT_EQ(second[i].rfind("SELECT", 0), 0u) << second[i];
  }
  EXPECT_EQ(second[second.size() - 3], "begin");
  EXPECT_EQ(second[second.size() - 2].rfind(kInsertStart, 0), 0u);
  EXPECT_EQ(second.back(), "rollback");
  EXPECT_EQ(sharedPostgres().query("first_second", "SELECT count(*) FROM ansprechpartners"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  // PostgreSQL does not take sequence values back on rollback: the stored row used 1 and the
  // failed insert used 2, so the sequence stands at 2 with one row in the table.
  EXPECT_EQ(
      sharedPostgres().query("first_second", "SELECT last_value FROM ansprechpartners_id_seq"),
      (std::vector<std::vector<std::string>>{{"2"}}));
}

// "panic: <text>", a line break, then the trace; nothing bound.
void expectPanic(ChildProcess& service, const std::string& text) {
  // Waiting comes first, so that the output is complete and the probe of port 3000 runs after the
  // process has ended.
  EXPECT_EQ(service.wait(), 2);
  std::string err = service.stderrText();
  EXPECT_EQ(err.rfind("panic: " + text + "\n", 0), 0u) << err;
  // "panic: " and the line break take 8 characters, so a text of 10 makes a first line of 18; the
  // output must be longer than 19.
  EXPECT_GT(err.size(), text.size() + 9) << "a stack trace follows";
  EXPECT_EQ(service.stdoutText().find("┌"), std::string::npos) << "no banner";
  EXPECT_FALSE(RawClient(3000).connected());
}

TEST(DatabaseStartup, UnreachableServerExitsWith2) {
  // With no listener on this port the connection is refused before any login, so the password "x"
  // is never checked.
  int port = testing_support::freeLoopbackPort();
  std::vector<std::string> env = testing_support::serviceEnvironment(port, "x", "tivor");
  ChildProcess service(ANSP_BINARY, env);
  std::string p = std::to_string(port);
  std::string attempt = "127.0.0.1:" + p + " (127.0.0.1): dial error: Connection refused";
  // The same address appears twice because sslmode=prefer tries with TLS first and then without.
  std::string text =
      "failed to connect to `user=tivor database=tivor`:\n\t" + attempt + "\n\t" + attempt;
  expectPanic(service, text);
  std::string out = service.stdoutText();
  // regex_match must cover the whole output, so nothing may come before this record. The [^]* also
  // accepts line breaks, which the error text contains between its attempts.
  EXPECT_TRUE(
      std::regex_match(out, std::regex("\r\n[0-9/]{10} [0-9:]{8} \x1b\\[35m[^\n]*main\\.cpp:\\d+\n"
                                       "\x1b\\[0m\x1b\\[31m\\[error\\] \x1b\\[0mfailed to "
                                       "initialize database, got error failed to connect[^]*\n")))
      << out;
}

TEST(DatabaseStartup, MalformedSettingFailsBeforeAnyLine) {
  std::vector<std::string> env = environmentFor("postgres");
  env.push_back("DB_PORT=54x32");
  ChildProcess service(ANSP_BINARY, env);
  expectPanic(service,
              "cannot parse `host=127.0.0.1 user=tivor password=xxxxx dbname=postgres port=54x32 "
              "sslmode=prefer TimeZone=Europe/Vienna`: invalid port (\"54x32\" is not a port "
              "number)");
  // Unlike with an unreachable server, not even the error record is written, as the setting fails
  // before a connection is tried.
  EXPECT_EQ(service.stdoutText(), "");
  // The settings echoed in the message must show the mask and not the real password.
  EXPECT_EQ(service.stderrText().find(sharedPostgres().password()), std::string::npos);
}

// Here the server is reachable and turns the session down itself. Each case spoils one setting and
// looks for the server's own reason in the panic text.
TEST(DatabaseStartup, WrongPasswordMissingDatabaseUnknownZone) {
  struct Case {
    std::vector<std::string> extra;
    std::string part;
  } cases[] = {
      {{"DB_PASSWORD=wrong"}, "(SQLSTATE 28P01)"},
      {{"DB_NAME=absent"}, "database \"absent\" does not exist (SQLSTATE 3D000)"},
      {{"DB_TIMEZONE=Mars/Olympus"}, "invalid value for parameter \"TimeZone\": \"Mars/Olympus\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = environmentFor("postgres");
    env.insert(env.end(), c.extra.begin(), c.extra.end());
    ChildProcess service(ANSP_BINARY, env);
    EXPECT_EQ(service.wait(), 2);
    // The prefix stops before the database name, which differs between the cases.
    EXPECT_EQ(service.stderrText().rfind("panic: failed to connect to `user=tivor database=", 0),
              0u);
    EXPECT_NE(service.stderrText().find(c.part), std::string::npos) << service.stderrText();
    EXPECT_NE(service.stdoutText().find("failed to initialize database, got error"),
              std::string::npos);
  }
}

// The database steps ran in a child of their own: the serving process maps no
// database client nor the TLS and Kerberos libraries it pulls in, yet holds the
// pool's connection open.
TEST(DatabaseStartup, TheServingProcessMapsNoDatabaseClient) {
  sharedPostgres().createDatabase("no_client");
  ChildProcess service(ANSP_BINARY, environmentFor("no_client"));
  ASSERT_TRUE(service.waitForStdout("└")) << service.stderrText();
  std::ifstream maps("/proc/" + std::to_string(service.pid()) + "/maps");
  std::string line;
  // Counts the lines read: if the maps file could not be opened, the loop would check nothing and
  // the test would pass without the final expectation.
  std::size_t mappings = 0;
  while (std::getline(maps, line)) {
    ++mappings;
    for (const char* library : {"libpq", "libssl", "libcrypto", "libgssapi", "libldap", "libansp_database"}) {
      EXPECT_EQ(line.find(library), std::string::npos) << line;
    }
  }
  EXPECT_GT(mappings, 0u);
  // Asked from the postgres database, so the asking session does not count itself; the one left is
  // the service's.
  EXPECT_EQ(sharedPostgres().query("postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = 'no_client'"),
            (std::vector<std::vector<std::string>>{{"1"}}));
}

// The binary is one file: copied alone into an empty directory, it opens the
// database (from the module it carries) and serves.
TEST(DatabaseStartup, TheBinaryStartsAlone) {
  sharedPostgres().createDatabase("alone");
  char directory[] = "/tmp/ansp-alone-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  std::filesystem::path binary = std::filesystem::path(directory) / "ansprechpartner";
  // copy_file carries the permissions over, so the copy can be executed.
  std::filesystem::copy_file(ANSP_BINARY, binary);
  {
    // The block ends the child object before its directory is removed.
    ChildProcess service(binary.string(), environmentFor("alone"));
    ASSERT_TRUE(service.waitForStdout("└")) << service.stderrText();
    EXPECT_TRUE(servesOn3000());
    EXPECT_EQ(sharedPostgres().query("alone", "SELECT count(*) FROM ansprechpartners"),
              (std::vector<std::vector<std::string>>{{"1"}}));
  }
  std::filesystem::remove_all(directory);
}

TEST(DatabaseStartup, ApplicationNameFromTheEnvironmentReachesTheServer) {
  sharedPostgres().createDatabase("appname");
  std::vector<std::string> env = environmentFor("appname");
  env.push_back("PGAPPNAME=ansp-e2e");
  ChildProcess service(ANSP_BINARY, env);
  ASSERT_TRUE(service.waitForStdout("└")) << service.stderrText();
  // The start-up connections stay open, idle.
  EXPECT_EQ(sharedPostgres().query("postgres",
                                   "SELECT DISTINCT application_name FROM pg_stat_activity WHERE "
                                   "datname = 'appname'"),
            (std::vector<std::vector<std::string>>{{"ansp-e2e"}}));
}

}  // namespace
