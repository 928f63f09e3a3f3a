// A throw-away PostgreSQL 15 cluster for tests: initdb into a temporary
// directory, served on a free loopback port with SCRAM password authentication,
// TLS on (a self-signed certificate for the name localhost) or off, and
// every statement logged to a file the test reads. The server programs refuse
// to run as root, so under root they run as the `postgres` system user.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

class PostgresServer {
 public:
  struct Options {
    bool ssl = false;
  };

  explicit PostgresServer(Options options) : PostgresServer(options, "") {}
  // With TLS on and clientCaFile, the certificates that client certificates must
  // chain to: the server then asks every TLS client for one (and accepts clients without).
  PostgresServer(Options options, const std::string& clientCaFile);
  PostgresServer() : PostgresServer(Options{}) {}
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int port() const { return port_; }
  // The password of the role "tivor", which owns the databases made below.
  const std::string& password() const { return password_; }
  const std::string& certificateFile() const { return cert_; }
  // The directory of its unix socket (local connections are trusted), for
  // processes that cannot reach its loopback address, such as those in
  // another network namespace.
  const std::string& socketDirectory() const { return base_; }

  // A fresh, empty database owned by "tivor".
  void createDatabase(const std::string& name);
  // Runs sql as the superuser in database db; the rows as text ("" for NULL).
  // A failing statement fails the current test and returns no rows.
  std::vector<std::vector<std::string>> query(const std::string& db, const std::string& sql);
  // The statements the server logged for database db so far, in order: simple
  // queries as sent, executions of prepared statements as their text.
  std::vector<std::string> statements(const std::string& db) const;
  std::string logText() const;

  // "host=127.0.0.1 port=P user=tivor password=... dbname=db sslmode=prefer TimeZone=Europe/Vienna"
  std::string settings(const std::string& db) const;

 private:
  void run(const std::string& command) const;

  std::string base_;
  std::string data_;
  std::string log_;
  std::string cert_;
  std::string password_;
  int port_ = 0;
};

// One cluster (TLS off) per test process, started on first use.
PostgresServer& sharedPostgres();

}  // namespace testing_support
