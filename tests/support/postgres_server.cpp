/*
 * Runs a throwaway PostgreSQL server in its own temporary directory. The constructor creates the
 * cluster, writes its access rules and settings, starts it on a free port and adds the role the
 * service logs in with; the destructor stops it and deletes everything. Administration goes over
 * the unix socket without a password, while settings() describes the password login over TCP. The
 * server logs each statement with its database name, and statements() reads that log back, so the
 * logging settings and the parser must change together.
 */
#include "support/postgres_server.h"
#include "support/raw_client.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

std::string pgBin() {
  for (const char* d : {"/usr/lib/postgresql/15/bin"}) {
    // A directory counts only if its initdb can be executed.
    if (access((std::string(d) + "/initdb").c_str(), X_OK) == 0) return d;
  }
  throw std::runtime_error(
      "PostgreSQL 15 server programs not found (apt-get install postgresql-15)");
}

std::string randomHex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    // Each byte gives two digits, so 32 bytes make 64 characters; 0xa7 becomes "a7". Hex digits
    // need no quoting in SQL or in a connection string.
    unsigned v = rd() & 0xff;
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

bool asRoot() {
  return geteuid() == 0;
}

// Under root the server programs run as the postgres system user.
std::string asServerUser(const std::string& command) {
  // initdb and the server refuse to run as root.
  return asRoot() ? "runuser -u postgres -- " + command : command;
}

void writeFile(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
}

}  // namespace

void PostgresServer::run(const std::string& command) const {
  // Output is appended to one log inside base_, so base_ must exist first. On failure the
  // exception carries the whole log, including the output of earlier commands.
  std::string full = command + " >>" + base_ + "/commands.log 2>&1";
  if (std::system(full.c_str()) != 0) {
    std::ifstream in(base_ + "/commands.log");
    std::stringstream s;
    s << in.rdbuf();
    throw std::runtime_error("failed: " + command + "\n" + s.str());
  }
}

PostgresServer::PostgresServer(Options options, const std::string& clientCaFile) {
  std::string bin = pgBin();
  char tmpl[] = "/tmp/ansp-pg-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl;
  data_ = base_ + "/data";
  log_ = base_ + "/server.log";
  if (asRoot()) {
    passwd* pw = getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("no postgres system user");
    // mkdtemp makes the directory accessible to its owner only, so the server user must own it
    // before initdb can write there.
    if (chown(base_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
  }
  run(asServerUser(bin + "/initdb -D " + data_ +
                   " -U postgres -N -E UTF8 --no-locale --auth-local=trust "
                   "--auth-host=scram-sha-256 --no-instructions"));
  // Replaces the rules written by initdb: socket connections are trusted, which query() relies on,
  // and loopback TCP needs the password.
  writeFile(data_ + "/pg_hba.conf",
            "local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n"
            "host all all ::1/128 scram-sha-256\n");
  // Durability is switched off for speed, as the data never outlives the test. The '[%d] ' prefix
  // and the English messages from lc_messages are what statements() matches.
  std::string conf = "listen_addresses = '127.0.0.1'\nunix_socket_directories = '" + base_ +
                     "'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
                     "shared_buffers = 16MB\nmax_connections = 30\nlog_statement = 'all'\n"
                     "log_line_prefix = '[%d] '\nlc_messages = 'C'\nlogging_collector = off\n";
  if (options.ssl) {
    cert_ = base_ + "/server.crt";
    std::string key = base_ + "/server.key";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
        key + " -out " + cert_);
    if (asRoot()) run("chown postgres " + key + " " + cert_);
    // The server refuses a private key that other users can read.
    run("chmod 600 " + key);
    conf += "ssl = on\nssl_cert_file = '" + cert_ + "'\nssl_key_file = '" + key + "'\n";
    if (!clientCaFile.empty()) {
      std::string ca = base_ + "/client_ca.crt";
      // The copy lies where the server user can read it, whatever the permissions around the
      // original.
      run("cp " + clientCaFile + " " + ca);
      if (asRoot()) run("chown postgres " + ca);
      conf += "ssl_ca_file = '" + ca + "'\n";
    }
  } else {
    conf += "ssl = off\n";
  }
  // Appended to the file from initdb; where a setting appears twice, PostgreSQL takes the last
  // one.
  writeFile(data_ + "/postgresql.conf", conf, true);
  // The port is free when picked; another process may take it first, so retry.
  for (int tries = 0;; ++tries) {
    port_ = testing_support::freeLoopbackPort();
    try {
      // -w waits until the server accepts connections, so the query after the loop can connect at
      // once.
      run(asServerUser(bin + "/pg_ctl -D " + data_ + " -l " + log_ + " -w -s -o \"-p " +
                       std::to_string(port_) + "\" start"));
      break;
    } catch (const std::exception&) {
      // The fourth failed start is passed on; the earlier ones lead to a new try with a newly
      // picked port.
      if (tries == 3) throw;
    }
  }
  password_ = randomHex(32);
  // The role must exist before createDatabase() can name it as owner.
  query("postgres", "CREATE ROLE tivor LOGIN PASSWORD '" + password_ + "'");
}

PostgresServer::~PostgresServer() {
  std::string bin = pgBin();
  // Immediate mode skips the shutdown checkpoint, which is pointless for files deleted next. The
  // server has to stop before its directory goes.
  std::system(
      (asServerUser(bin + "/pg_ctl -D " + data_ + " -m immediate -s stop") + " >/dev/null 2>&1")
          .c_str());
  std::system(("rm -rf " + base_).c_str());
}

void PostgresServer::createDatabase(const std::string& name) {
  // The name is quoted but not escaped, so it must not contain a double quote.
  query("postgres", "CREATE DATABASE \"" + name + "\" OWNER tivor");
}

std::vector<std::vector<std::string>> PostgresServer::query(const std::string& db,
                                                            const std::string& sql) {
  std::string conninfo =
      "host=" + base_ + " port=" + std::to_string(port_) + " user=postgres dbname=" + db;
  // libpq wants PQfinish even after a failed connection, which the deleter ensures on each return
  // path.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
  std::vector<std::vector<std::string>> rows;
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    // Errors fail the running test and return no rows, so callers see the same empty result as for
    // a statement without rows.
    ADD_FAILURE() << "admin connection: " << PQerrorMessage(conn.get());
    return rows;
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), PQclear);
  ExecStatusType st = PQresultStatus(res.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res.get());
    return rows;
  }
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    std::vector<std::string> row;
    // SQL NULL arrives as an empty string, the same as an empty text value.
    for (int f = 0; f < PQnfields(res.get()); ++f) row.emplace_back(PQgetvalue(res.get(), r, f));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string PostgresServer::logText() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> PostgresServer::statements(const std::string& db) const {
  std::vector<std::string> out;
  std::istringstream lines(logText());
  std::string line;
  const std::string prefix = "[" + db + "] LOG:  ";
  while (std::getline(lines, line)) {
    // Drops lines of other databases and other message kinds. Continuation lines carry no prefix,
    // so a statement of several lines is returned with its first line only.
    if (line.rfind(prefix, 0) != 0) continue;
    std::string rest = line.substr(prefix.size());
    if (rest.rfind("statement: ", 0) == 0) {
      out.push_back(rest.substr(11));
    } else if (rest.rfind("execute ", 0) == 0) {
      // "execute <unnamed>: SELECT 1" gives "SELECT 1": the text starts two characters after the
      // first ": " found.
      out.push_back(rest.substr(rest.find(": ") + 2));
    }
  }
  return out;
}

std::string PostgresServer::settings(const std::string& db) const {
  // sslmode=prefer works with servers of either kind, using TLS when it is offered.
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=tivor password=" + password_ +
         " dbname=" + db + " sslmode=prefer TimeZone=Europe/Vienna";
}

PostgresServer& sharedPostgres() {
  // Started at the first call, shared by later callers in this process and stopped at normal exit.
  // Tests therefore need databases with different names.
  static PostgresServer server;
  return server;
}

}  // namespace testing_support
