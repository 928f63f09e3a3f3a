// The real binary with PostgreSQL client variables exported (empty ones too):
// the service reads them once and libpq never sees them, so an empty variable
// is absent, the configured zone beats PGTZ, variables outside the client's
// list (PGDATESTYLE) do nothing, and an unreadable value stops start-up before
// any line with the "cannot parse" text. What the service's own session ran
// with is recorded by an event trigger on its first table definition.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
