// The PostgreSQL client variables, one row each, against a real TLS server that
// asks for client certificates: what a value does, what the variable's absence
// gives, and that an empty variable counts as absent (same outcome exactly).
// Unreadable values stop the open before any traffic, without a log line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "persistence/database.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"

namespace persistence {
namespace {

using testing_support::PostgresServer;
using Vars = std::vector<std::pair<std::string, std::string>>;
using Columns = std::map<std::string, std::string>;

// What one open gave: the parse or connect failure, or what the server saw.
struct Outcome {
  // Set when the settings could not be read, so no connection was tried. At most one of the two
  // error texts is filled.
  std::string parseError;
  std::string connectError;
  // The session as the server reports it, by short column name. It stays empty after a failure.
  Columns seen;
  // Whether the open wrote anything to the log: expected for a failed connection, but not for
  // unreadable settings.
  bool logged = false;
  // Compares all fields, error texts included. The empty-variable run depends on this to prove the
  // same outcome as the absent one.
  bool operator==(const Outcome&) const = default;
};

// Lets failed expectations print the whole outcome instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{parse: " << o.parseError << " | connect: " << o.connectError << " | seen:";
  for (const auto& [k, v] : o.seen) os << " " << k << "=" << v;
  return os << "}";
}

// Output is discarded, so the command itself is the failure message. The fatal assertion leaves
// just this helper; the caller carries on.
void runShell(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Holds one server and one directory of client files for the whole suite, since starting a server
// for each of the three opens per row would be slow.
class ClientVariables : public ::testing::Test {
 protected:
  // The order matters: the directory comes first, then the certificate the server is started with,
  // then the server, and last the password file, which needs the server's port and password.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ansp-pgenv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A self-signed client certificate with the subject CN=tivor, which the server later reports
    // as "/CN=tivor". The key is left unencrypted here.
    runShell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=tivor -keyout " +
        dir_ + "/client.key -out " + dir_ + "/client.crt");
    // The same key again, encrypted with "sekret", for the row about PGSSLPASSWORD. It still
    // belongs to the certificate above.
    runShell("openssl pkey -in " + dir_ + "/client.key -aes256 -passout pass:sekret -out " + dir_ +
             "/client_enc.key");
    runShell("chmod 600 " + dir_ + "/client.key " + dir_ + "/client_enc.key");
    // Stays empty, so pointing TZDIR at it makes the lookup of Europe/Vienna fail.
    mkdir((dir_ + "/nozones").c_str(), 0700);
    server_ = new PostgresServer(PostgresServer::Options{.ssl = true}, dir_ + "/client.crt");
    // The role is tivor but the database is envtab. When no database is given, the name falls back
    // to the role's, and the resulting "tivor does not exist" reveals it.
    server_->createDatabase("envtab");
    server_->query("envtab", "CREATE SCHEMA envtab_path AUTHORIZATION tivor");
    // The fields are host, port, database, user and password. The leading comment line has to be
    // skipped.
    std::ofstream(dir_ + "/pgpass") << "# comment\n127.0.0.1:" << server_->port()
                                    << ":envtab:tivor:" << server_->password() << "\n";
    // libpq demands that a password file be closed to group and others, so the mode is set
    // explicitly instead of being left to the umask.
    chmod((dir_ + "/pgpass").c_str(), 0600);
    // The section envsvc supplies the database the rows need, while "other" names one that is not
    // wanted, to show that the settings text outranks the service.
    std::ofstream(dir_ + "/services") << "[envsvc]\ndbname = envtab\n\n[other]\ndbname=x\n";
  }
  static void TearDownTestSuite() {
    // The server goes before the directory, because it was started with a file from there.
    delete server_;
    server_ = nullptr;
    runShell("rm -rf " + dir_);
  }

  static std::string port() { return std::to_string(server_->port()); }
  static std::string password() { return server_->password(); }
  // The text the service composes: host, user, password, dbname, port, sslmode, TimeZone.
  static std::string full() { return server_->settings("envtab"); }
  // The service's text without the given key.
  static std::string without(const std::string& key) {
    // Lists the same keys in the same order as the composed text. For instance, without("port")
    // leaves out port and joins the other six with single spaces.
    std::string text;
    for (const auto& [k, v] :
         std::vector<std::pair<std::string, std::string>>{{"host", "127.0.0.1"},
                                                          {"user", "tivor"},
                                                          {"password", password()},
                                                          {"dbname", "envtab"},
                                                          {"port", port()},
                                                          {"sslmode", "prefer"},
                                                          {"TimeZone", "Europe/Vienna"}}) {
      if (k != key) text += (text.empty() ? "" : " ") + k + "=" + v;
    }
    return text;
  }

  // Opens a database with exactly the given variables, never the real environment of the test
  // process, and reports either the failure or what the server saw.
  static Outcome open(const std::string& text, const Vars& vars) {
    ClientEnvironment environment;
    {
      // This table is gone before openDatabase runs, so the environment has to own its values;
      // pointers kept from the lookup would dangle.
      std::map<std::string, std::string> table(vars.begin(), vars.end());
      environment = ClientEnvironment::from([&table](const char* name) -> const char* {
        auto it = table.find(name);
        return it == table.end() ? nullptr : it->second.c_str();
      });
    }
    Outcome o;
    // Declared before the database, so it is destroyed after it, and the log callback's reference
    // holds for the connection's whole life.
    std::string log;
    std::unique_ptr<Database> db;
    Error e = openDatabase(text, environment, Log([&log](std::string_view r) { log += r; }), db);
    o.logged = !log.empty();
    // Both kinds of failure arrive as one error. The prefix "cannot parse `" marks unreadable
    // settings, and anything else counts as a failure to connect.
    if (e) {
      (e.text().starts_with("cannot parse `") ? o.parseError : o.connectError) = e.text();
      return o;
    }
    // Asks the server rather than the client, so the values prove what took effect. The
    // pg_stat_ssl row is picked by the session's own process, and client_dn, null without a client
    // certificate, becomes an empty text.
    StatementResult r = db->query(
        Location{"t", 1},
        "SELECT current_user::text, current_database()::text, current_setting('TimeZone'), "
        "current_setting('application_name'), current_setting('search_path'), "
        "current_setting('DateStyle'), s.ssl::text, coalesce(s.client_dn, '') "
        "FROM pg_stat_ssl s WHERE s.pid = pg_backend_pid()",
        {});
    EXPECT_FALSE(r.error) << r.error.text();
    // Guards the access to the first row below. The outcome then has no columns, so rows that
    // expect some fail.
    if (r.rows.size() != 1) return o;
    // The order must follow the select list above, as values are matched by position. No row
    // expects datestyle by name, but it still counts when the absent and empty runs are compared.
    const char* names[] = {"user", "db", "zone", "app", "path", "datestyle", "tls", "client_dn"};
    for (std::size_t i = 0; i < std::size(names); ++i) o.seen[names[i]] = r.rows[0][i].value_or("");
    return o;
  }

  static std::string dir_;
  static PostgresServer* server_;
};
std::string ClientVariables::dir_;
PostgresServer* ClientVariables::server_ = nullptr;

// What a row expects: a substring of a failure, or the columns (a subset) the
// server saw.
struct Expect {
  // A filled parse text is looked at first, then connect; the columns matter when both are empty.
  // All three empty means just that the open succeeds.
  std::string parse;
  std::string connect;
  Columns seen;
};

// Compares one outcome with its expectation in the order parse failure, connect failure, success,
// and returns at the first that applies. The password is passed in to make sure a parse error does
// not repeat it.
void check(const Outcome& got, const Expect& want, const std::string& what,
           const std::string& password) {
  // Matching by substring lets a row leave out parts that vary, such as the system's reason after
  // a file name.
  if (!want.parse.empty()) {
    EXPECT_NE(got.parseError.find(want.parse), std::string::npos) << what << " " << got;
    EXPECT_FALSE(got.logged) << what << ": no log line for a setting that cannot be read";
    EXPECT_EQ(got.parseError.find(password), std::string::npos) << what;
    return;
  }
  if (!want.connect.empty()) {
    EXPECT_NE(got.connectError.find(want.connect), std::string::npos) << what << " " << got;
    EXPECT_TRUE(got.logged) << what;
    return;
  }
  // Joining both texts shows whichever error occurred when the open was expected to succeed.
  EXPECT_EQ(got.parseError + got.connectError, "") << what;
  // Only the listed columns are compared, so a row states what its variable affects. A column
  // missing from the outcome is a failure, not a match.
  for (const auto& [k, v] : want.seen) {
    auto it = got.seen.find(k);
    EXPECT_TRUE(it != got.seen.end() && it->second == v)
        << what << ": " << k << " should be " << v << ", " << got;
  }
}

// One variable, tried with a value, absent and empty. It must not also stand in the further
// variables, because the lookup table holds one value per name.
struct Row {
  std::string name;      // what the row shows
  std::string variable;  // set to value, then left out, then set empty
  std::string value;
  std::string text;  // the settings text
  Vars also;         // further variables, set in all three runs
  Expect withValue;
  Expect absent;
};

// Rows come mostly in pairs: with the key in the text the variable changes nothing, and with the
// key left out it decides. For PGDATABASE=envtab and a text without dbname the open succeeds;
// without the variable the role name tivor is tried and the server answers that this database does
// not exist.
TEST_F(ClientVariables, EachVariableAsThePartSays) {
  const std::string certificate = dir_ + "/client.crt";
  const std::string key = dir_ + "/client.key";
  // Serves as the root certificate for verify-full, which cannot succeed without one that vouches
  // for the server.
  const std::string serverCa = server_->certificateFile();
  const std::string verifyText = "host=localhost port=" + port() +
                                 " user=tivor password=" + password() +
                                 " dbname=envtab sslmode=verify-full";
  // The usual success: the expected role, database and zone. A row where the variable must lose
  // uses it for both runs, so PGUSER=nobody with a full text still has to show tivor.
  const Expect ok{"", "", {{"user", "tivor"}, {"db", "envtab"}, {"zone", "Europe/Vienna"}}};
  // Encrypted, but with no client certificate sent. The server asks for one, so an empty client_dn
  // shows that the client kept it back.
  const Expect tls{"", "", {{"tls", "true"}, {"client_dn", ""}}};
  const Row rows[] = {
      // Address, port, role, password, database, TLS mode: the settings text wins.
      {"host given by the text", "PGHOST", "nowhere.invalid", full(), {}, ok, ok},
      {"host", "PGHOST", "127.0.0.1", without("host"), {}, ok, {"", ".s.PGSQL." + port(), {}}},
      {"port given by the text", "PGPORT", "1", full(), {}, ok, ok},
      {"port", "PGPORT", port(), without("port"), {}, ok, {"", "127.0.0.1:5432 (127.0.0.1)", {}}},
      {"port unreadable",
       "PGPORT",
       "54x32",
       without("port"),
       {},
       {"invalid port", "", {}},
       {"", "127.0.0.1:5432", {}}},
      {"user given by the text", "PGUSER", "nobody", full(), {}, ok, ok},
      {"user",
       "PGUSER",
       "tivor",
       without("user"),
       {},
       ok,
       {"", "password authentication failed for user", {}}},
      {"password given by the text", "PGPASSWORD", "wrong", full(), {}, ok, ok},
      {"password",
       "PGPASSWORD",
       password(),
       without("password"),
       {},
       ok,
       {"", "no password supplied", {}}},
      {"database given by the text", "PGDATABASE", "absent", full(), {}, ok, ok},
      {"database",
       "PGDATABASE",
       "envtab",
       without("dbname"),
       {},
       ok,
       {"", "database \"tivor\" does not exist (SQLSTATE 3D000)", {}}},
      {"TLS mode given by the text", "PGSSLMODE", "disable", full(), {}, tls, tls},
      {"TLS mode",
       "PGSSLMODE",
       "disable",
       without("sslmode"),
       {},
       {"", "", {{"tls", "false"}}},
       tls},
      {"TLS mode unreadable",
       "PGSSLMODE",
       "sometimes",
       without("sslmode"),
       {},
       {"failed to configure TLS (sslmode is invalid)", "", {}},
       tls},
      // The password file, read only when no password is given.
      {"password file",
       "PGPASSFILE",
       dir_ + "/pgpass",
       without("password"),
       {},
       ok,
       {"", "no password supplied", {}}},
      {"password file with a password given",
       "PGPASSFILE",
       dir_ + "/nonexistent",
       full(),
       {},
       ok,
       ok},
      // Run-time parameters.
      {"application name",
       "PGAPPNAME",
       "ansp-env",
       full(),
       {},
       {"", "", {{"app", "ansp-env"}}},
       {"", "", {{"app", ""}}}},
      {"time zone replaced by the text's", "PGTZ", "Asia/Tokyo", full(), {}, ok, ok},
      {"time zone",
       "PGTZ",
       "Asia/Tokyo",
       without("TimeZone"),
       {},
       {"", "", {{"zone", "Asia/Tokyo"}}},
       {"", "", {}}},
      {"options",
       "PGOPTIONS",
       "-c search_path=envtab_path",
       full(),
       {},
       {"", "", {{"path", "envtab_path"}}},
       {"", "", {{"path", "\"$user\", public"}}}},
      // Client keys checked as settings.
      {"connect time-out", "PGCONNECT_TIMEOUT", "5", full(), {}, ok, ok},
      {"connect time-out unreadable",
       "PGCONNECT_TIMEOUT",
       "soon",
       full(),
       {},
       {"invalid connect_timeout (\"soon\" is not a number of seconds)", "", {}},
       ok},
      {"target session", "PGTARGETSESSIONATTRS", "read-write", full(), {}, ok, ok},
      {"target session not met",
       "PGTARGETSESSIONATTRS",
       "standby",
       full(),
       {},
       {"", "failed to connect to `user=tivor database=envtab`", {}},
       ok},
      {"target session unreadable",
       "PGTARGETSESSIONATTRS",
       "bogus",
       full(),
       {},
       {"unknown target_session_attrs value: \"bogus\"", "", {}},
       ok},
      {"TLS negotiation", "PGSSLNEGOTIATION", "postgres", full(), {}, tls, tls},
      {"TLS negotiation unreadable",
       "PGSSLNEGOTIATION",
       "sideways",
       full(),
       {},
       {"failed to configure TLS (sslnegotiation must be", "", {}},
       tls},
      // A direct TLS start (no SSL request first) is not built in: refused, not ignored.
      {"TLS negotiation direct",
       "PGSSLNEGOTIATION",
       "direct",
       full(),
       {},
       {"failed to configure TLS (sslnegotiation \"direct\" is not supported)", "", {}},
       tls},
      {"server name indication off", "PGSSLSNI", "0", full(), {}, tls, tls},
      // TLS files: the client certificate goes out only with its key.
      {"client certificate with its key",
       "PGSSLCERT",
       certificate,
       full(),
       {{"PGSSLKEY", key}},
       {"", "", {{"tls", "true"}, {"client_dn", "/CN=tivor"}}},
       tls},
      {"client key with its certificate",
       "PGSSLKEY",
       key,
       full(),
       {{"PGSSLCERT", certificate}},
       {"", "", {{"tls", "true"}, {"client_dn", "/CN=tivor"}}},
       tls},
      {"client certificate missing",
       "PGSSLCERT",
       dir_ + "/none.crt",
       full(),
       {},
       {"failed to configure TLS (unable to read sslcert " + dir_ + "/none.crt", "", {}},
       tls},
      {"client key missing",
       "PGSSLKEY",
       dir_ + "/none.key",
       full(),
       {},
       {"failed to configure TLS (unable to read sslkey " + dir_ + "/none.key", "", {}},
       tls},
      {"encrypted key's password",
       "PGSSLPASSWORD",
       "sekret",
       full(),
       {{"PGSSLCERT", certificate}, {"PGSSLKEY", dir_ + "/client_enc.key"}},
       {"", "", {{"client_dn", "/CN=tivor"}}},
       {"failed to configure TLS (unable to decrypt sslkey", "", {}}},
      {"root certificate for verify-full",
       "PGSSLROOTCERT",
       serverCa,
       verifyText,
       {},
       {"", "", {{"tls", "true"}}},
       {"", "tls error: ", {}}},
      {"root certificate does not make prefer verify",
       "PGSSLROOTCERT",
       certificate,
       full(),
       {},
       tls,
       tls},
      {"root certificate missing",
       "PGSSLROOTCERT",
       dir_ + "/none.crt",
       full(),
       {},
       {"failed to configure TLS (unable to read sslrootcert " + dir_ + "/none.crt", "", {}},
       tls},
      // The service section ranks between the variables and the text.
      {"service",
       "PGSERVICE",
       "envsvc",
       without("dbname"),
       {{"PGSERVICEFILE", dir_ + "/services"}},
       ok,
       {"", "database \"tivor\" does not exist", {}}},
      {"service not in the file",
       "PGSERVICE",
       "missing",
       without("dbname"),
       {{"PGSERVICEFILE", dir_ + "/services"}},
       {"failed to read service (unable to find service: missing)", "", {}},
       {"", "database \"tivor\" does not exist", {}}},
      {"service file",
       "PGSERVICEFILE",
       dir_ + "/services",
       without("dbname"),
       {{"PGSERVICE", "envsvc"}},
       ok,
       {"failed to read service (failed to read service file: ", "", {}}},
      {"service below the text",
       "PGSERVICE",
       "other",
       full(),
       {{"PGSERVICEFILE", dir_ + "/services"}},
       ok,
       ok},
      // The host's time-zone database.
      {"zone database",
       "TZDIR",
       dir_ + "/nozones",
       full(),
       {},
       {"", "unknown time zone Europe/Vienna", {}},
       ok},
  };
  // Each row opens three times against the same server, and the trace names the row for failures
  // inside the helpers.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Vars set = row.also;
    // Works on a copy, so the further variables stay as they are for the two runs below.
    set.emplace_back(row.variable, row.value);
    check(open(row.text, set), row.withValue,
          row.name + " (" + row.variable + "=" + row.value + ")", password());
    // Kept in a variable because it is judged twice: against the row's expectation and against the
    // run with an empty variable.
    Outcome absent = open(row.text, row.also);
    check(absent, row.absent, row.name + " (" + row.variable + " absent)", password());
    Vars empty = row.also;
    empty.emplace_back(row.variable, "");
    // Needs full equality, not a substring: PGPORT="" must fail with the very text of the absent
    // run, down to port 5432.
    EXPECT_EQ(open(row.text, empty), absent) << row.name << ": " << row.variable << " empty";
  }
}

}  // namespace
}  // namespace persistence
