/*
 * Lends pooled connections to statements and takes them back when the lease ends. query and exec
 * go through logged, which acquires a lease, runs the statement and reports the outcome to the
 * log, including a failure to get a connection. openDatabase resolves the settings, builds the
 * pool and tests it before handing it out. A lease holds a plain pointer to its Database, so it
 * must end first.
 */
#include "persistence/database.h"

#include "persistence/client_settings.h"

namespace persistence {

Lease& Lease::operator=(Lease&& other) {
  if (this != &other) {
    // The connection held so far goes back first, or the assignment below would destroy it. The
    // moved-from lease has no conn_ left, so its destructor gives nothing back.
    if (db_ != nullptr && conn_) db_->giveBack(std::move(conn_));
    db_ = other.db_;
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() {
  if (db_ != nullptr && conn_) db_->giveBack(std::move(conn_));
}

std::vector<int> Database::idleSockets() const {
  std::vector<int> sockets;
  for (const auto& c : idle_) sockets.push_back(c->socket());
  return sockets;
}

void Database::giveBack(std::unique_ptr<Connection> c) {
  if (idle_.size() < kMaxIdleConnections && !c->broken()) idle_.push_back(std::move(c));
}

Error Database::acquire(Lease& out) {
  auto now = std::chrono::steady_clock::now();
  while (!idle_.empty()) {
    std::unique_ptr<Connection> c = std::move(idle_.back());
    idle_.pop_back();
    // The age runs from the last handing out, not the return, so after a statement of 3 s the next
    // use pings. A connection failing the ping is dropped and the next idle one is tried.
    if (now - c->handedOut > kPingAfter && c->exec("-- ping").error) continue;
    c->handedOut = now;
    out = Lease(this, std::move(c));
    return {};
  }
  PgConnPtr conn;
  if (Error e = connect(config_, conn)) return e;
  auto c = std::make_unique<Connection>(std::move(conn));
  c->handedOut = now;
  out = Lease(this, std::move(c));
  return {};
}

namespace {

template <class Run>
StatementResult logged(Database& db, const Location& at, std::string_view shown, Run run) {
  // The time includes acquiring the connection, so a slow dial can make a fast statement count as
  // slow.
  auto start = std::chrono::steady_clock::now();
  StatementResult result;
  Lease lease;
  if (Error e = db.acquire(lease)) {
    result.error = e;
    result.count = 0;
  } else {
    result = run(lease);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  db.log().statement(at, elapsed, result.count, shown,
                     result.error ? &result.error.text() : nullptr);
  return result;
}

}  // namespace

StatementResult Database::query(const Location& at, std::string_view sql,
                                const std::vector<Value>& params) {
  return logged(*this, at, renderStatement(sql, params),
                [&](Lease& l) { return l->query(sql, params); });
}

StatementResult Database::exec(const Location& at, std::string_view sql) {
  return logged(*this, at, sql, [&](Lease& l) { return l->exec(sql); });
}

Error openDatabase(std::string_view settings, const ClientEnvironment& environment, Log log,
                   std::unique_ptr<Database>& out, const std::source_location& at) {
  ParsedSettings parsed;
  if (Error e = resolveSettings(settings, environment, parsed)) return e;
  auto db = std::make_unique<Database>(makeConnectConfig(parsed, environment.zoneDirectory()),
                                       std::move(log));
  Error failure;
  {
    // The inner scope ends the lease before db is moved or destroyed, leaving the tested
    // connection idle for the first statement. The ping bypasses Database::exec, so a failure is
    // logged once, by openFailed.
    Lease lease;
    failure = db->acquire(lease);
    if (!failure) failure = lease->exec("-- ping").error;
  }
  if (failure) {
    db->log().openFailed(Location::of(at), failure.text());
    return failure;
  }
  out = std::move(db);
  return {};
}

Error openDatabase(std::string_view settings, Log log, std::unique_ptr<Database>& out,
                   const std::source_location& at) {
  return openDatabase(settings, ClientEnvironment(), std::move(log), out, at);
}

Error openDatabase(std::string_view settings, std::unique_ptr<Database>& out,
                   const std::source_location& at) {
  return openDatabase(settings, ClientEnvironment(), Log(), out, at);
}

}  // namespace persistence
