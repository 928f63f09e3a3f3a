// The real binary with PostgreSQL client variables exported (empty ones too):
// the service reads them once and libpq never sees them, so an empty variable
// is absent, the configured zone beats PGTZ, variables outside the client's
// list (PGDATESTYLE) do nothing, and an unreadable value stops start-up before
// any line with the "cannot parse" text. What the service's own session ran
// with is recorded by an event trigger on its first table definition.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"

namespace {

using testing_support::ChildProcess;
using testing_support::sharedPostgres;

// A database whose event trigger notes the zone and date style of every
// session that defines a table.
void createNotingDatabase(const std::string& db) {
  testing_support::PostgresServer& pg = sharedPostgres();
  pg.createDatabase(db);
  pg.query(db, "CREATE TABLE public.seen (zone text, datestyle text)");
  pg.query(db,
           "CREATE FUNCTION public.note_session() RETURNS event_trigger LANGUAGE plpgsql "
           "SECURITY DEFINER AS $$ BEGIN INSERT INTO public.seen VALUES "
           "(current_setting('TimeZone'), current_setting('DateStyle')); END $$");
  pg.query(db,
           "CREATE EVENT TRIGGER note_session ON ddl_command_end "
           "EXECUTE FUNCTION public.note_session()");
}

// The service started by a shell that exports vars (values may be empty).
class ExportingStart {
 public:
  ExportingStart(const std::string& db,
                 const std::vector<std::pair<std::string, std::string>>& vars) {
    char tmpl[] = "/tmp/ansp-envstart-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    script_ = tmpl;
    std::ofstream out(script_);
    out << "#!/bin/sh\n";
    for (const auto& [name, value] : vars) out << "export " << name << "='" << value << "'\n";
    out << "exec '" << ANSP_BINARY << "'\n";
    out.close();
    chmod(script_.c_str(), 0700);
    std::vector<std::string> env = testing_support::serviceEnvironment(
        sharedPostgres().port(), sharedPostgres().password(), db);
    child_ = std::make_unique<ChildProcess>(script_, env);
  }
  ~ExportingStart() {
    child_.reset();
    unlink(script_.c_str());
  }
  ChildProcess& child() { return *child_; }

 private:
  std::string script_;
  std::unique_ptr<ChildProcess> child_;
};

TEST(DatabaseEnvironment, VariablesAsTheServiceReadsThem) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string zone;  // what the session ran with when the service starts
    std::string datestyle;
  } rows[] = {
      {"the configured zone beats PGTZ", {{"PGTZ", "Asia/Tokyo"}}, "Europe/Vienna", "ISO, MDY"},
      {"empty PGTZ", {{"PGTZ", ""}}, "Europe/Vienna", "ISO, MDY"},
      {"empty PGSERVICE", {{"PGSERVICE", ""}, {"PGSERVICEFILE", ""}}, "Europe/Vienna", "ISO, MDY"},
      {"empty PGTARGETSESSIONATTRS", {{"PGTARGETSESSIONATTRS", ""}}, "Europe/Vienna", "ISO, MDY"},
      {"PGDATESTYLE is no client variable",
       {{"PGDATESTYLE", "German"}},
       "Europe/Vienna",
       "ISO, MDY"},
      {"every listed variable empty",
       {{"PGHOST", ""},
        {"PGPORT", ""},
        {"PGDATABASE", ""},
        {"PGUSER", ""},
        {"PGPASSWORD", ""},
        {"PGPASSFILE", ""},
        {"PGAPPNAME", ""},
        {"PGCONNECT_TIMEOUT", ""},
        {"PGSSLMODE", ""},
        {"PGSSLKEY", ""},
        {"PGSSLCERT", ""},
        {"PGSSLSNI", ""},
        {"PGSSLROOTCERT", ""},
        {"PGSSLPASSWORD", ""},
        {"PGSSLNEGOTIATION", ""},
        {"PGTARGETSESSIONATTRS", ""},
        {"PGSERVICE", ""},
        {"PGSERVICEFILE", ""},
        {"PGTZ", ""},
        {"PGOPTIONS", ""}},
       "Europe/Vienna",
       "ISO, MDY"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string db = "envstart_" + std::to_string(++n);
    createNotingDatabase(db);
    ExportingStart start(db, row.vars);
    ASSERT_TRUE(start.child().waitForStdout("└"))
        << start.child().stdoutText() << start.child().stderrText();
    EXPECT_EQ(sharedPostgres().query(db, "SELECT DISTINCT zone, datestyle FROM public.seen"),
              (std::vector<std::vector<std::string>>{{row.zone, row.datestyle}}));
  }
}

TEST(DatabaseEnvironment, UnreadableValueStopsStartUpBeforeAnyLine) {
  struct Row {
    std::string variable;
    std::string value;
    std::string what;
  } rows[] = {
      {"PGCONNECT_TIMEOUT", "soon",
       "invalid connect_timeout (\"soon\" is not a number of seconds)"},
      {"PGTARGETSESSIONATTRS", "bogus",
       "invalid target_session_attrs (unknown target_session_attrs value: \"bogus\")"},
      {"PGSSLCERT", "/nonexistent/client.crt",
       "failed to configure TLS (unable to read sslcert /nonexistent/client.crt: No such file or "
       "directory)"},
      {"PGSSLROOTCERT", "/nonexistent/root.crt",
       "failed to configure TLS (unable to read sslrootcert /nonexistent/root.crt: No such file or "
       "directory)"},
      {"PGSERVICE", "nosuchservice", "failed to read service (failed to read service file: "},
  };
  const std::string text =
      "cannot parse `host=127.0.0.1 user=tivor password=xxxxx dbname=postgres "
      "port=" +
      std::to_string(sharedPostgres().port()) + " sslmode=prefer TimeZone=Europe/Vienna`: ";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variable);
    ExportingStart start("postgres", {{row.variable, row.value}});
    EXPECT_EQ(start.child().wait(), 2);
    EXPECT_EQ(start.child().stderrText().rfind("panic: " + text + row.what, 0), 0u)
        << start.child().stderrText();
    EXPECT_EQ(start.child().stdoutText(), "");
    EXPECT_EQ(start.child().stderrText().find(sharedPostgres().password()), std::string::npos);
  }
}

// A server that takes the TCP connection and never says a word: with the sample
// settings' PGCONNECT_TIMEOUT each attempt (with TLS, then without) gives up, and
// start-up ends with status 2 instead of hanging without a line.
TEST(DatabaseEnvironment, ConnectTimeOutEndsAStartAgainstASilentServer) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);  // the kernel completes the handshakes; nothing reads
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  auto started = std::chrono::steady_clock::now();
  ExportingStart start("postgres", {{"DB_PORT", port}, {"PGCONNECT_TIMEOUT", "1"}});
  EXPECT_EQ(start.child().wait(std::chrono::seconds(30)), 2) << start.child().stderrText();
  auto took = std::chrono::steady_clock::now() - started;
  close(listener);
  EXPECT_LT(took, std::chrono::seconds(15));
  const std::string err = start.child().stderrText();
  EXPECT_EQ(err.rfind("panic: ", 0), 0u) << err;
  EXPECT_NE(err.find("127.0.0.1:" + port + " (127.0.0.1): dial error: timeout expired"), std::string::npos)
      << err;
}

}  // namespace
