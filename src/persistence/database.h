// The database handle: a pool of connections opened on demand (at most two kept
// idle), the persistence log, and Open with its test of the first connection.
#pragma once

#include <chrono>
#include <memory>
#include <source_location>
#include <string_view>
#include <vector>

#include "persistence/client_environment.h"
#include "persistence/connect.h"
#include "persistence/connection.h"
#include "persistence/error.h"
#include "persistence/log.h"

namespace persistence {

inline constexpr std::size_t kMaxIdleConnections = 2;
// A connection idle for longer is tested with "-- ping" before it is used again.
inline constexpr std::chrono::seconds kPingAfter{1};

class Database;

// A pooled connection, given back to the pool when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(Database* db, std::unique_ptr<Connection> c) : db_(db), conn_(std::move(c)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&& other);
  ~Lease();
  Connection* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  Database* db_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

class Database {
 public:
  Database(ConnectConfig config, Log log) : config_(std::move(config)), log_(std::move(log)) {}

  Error acquire(Lease& out);
  // One statement on a pooled connection, logged when it fails or is slow.
  StatementResult query(const Location& at, std::string_view sql, const std::vector<Value>& params);
  StatementResult exec(const Location& at, std::string_view sql);

  Log& log() { return log_; }
  // The sockets of the idle connections.
  std::vector<int> idleSockets() const;

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Connection> c);

  ConnectConfig config_;
  Log log_;
  std::vector<std::unique_ptr<Connection>> idle_;  // used by the start-up thread only
};

// Reads the settings with the environment snapshot (client_settings.h; a
// failure returns at once, nothing logged), sets up the pool and tests it with
// "-- ping" on its first connection (a failure writes format A with the
// location of the caller).
Error openDatabase(std::string_view settings, const ClientEnvironment& environment, Log log,
                   std::unique_ptr<Database>& out,
                   const std::source_location& at = std::source_location::current());
// The same with no client variables set.
Error openDatabase(std::string_view settings, Log log, std::unique_ptr<Database>& out,
                   const std::source_location& at = std::source_location::current());
Error openDatabase(std::string_view settings, std::unique_ptr<Database>& out,
                   const std::source_location& at = std::source_location::current());

}  // namespace persistence
