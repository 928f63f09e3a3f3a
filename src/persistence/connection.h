// One open PostgreSQL connection and its cache of prepared statements.
#pragma once

#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "persistence/error.h"
#include "persistence/pg_handles.h"
#include "persistence/value.h"

namespace persistence {

inline constexpr std::size_t kStatementCacheSize = 512;

struct StatementResult {
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::optional<long long> count;  // rows read or affected, when known
  Error error;
};

class Connection {
 public:
  explicit Connection(PgConnPtr conn) : conn_(std::move(conn)) {}

  // Prepared under a generated name the first time it is used here, then executed.
  StatementResult query(std::string_view sql, const std::vector<Value>& params);
  // Sent as one simple query.
  StatementResult exec(std::string_view sql);

  // The connection to the server is lost; such a connection is not pooled again.
  bool broken() const { return PQstatus(conn_.get()) == CONNECTION_BAD; }
  // The socket to the server.
  int socket() const { return PQsocket(conn_.get()); }

  std::chrono::steady_clock::time_point handedOut{};

 private:
  // The prepared statement's name, preparing it (and evicting the least recently
  // used one when the cache is full) when needed.
  Error prepared(const std::string& sql, std::string& name);

  PgConnPtr conn_;
  std::list<std::pair<std::string, std::string>> recent_;  // (sql, name), most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> cache_;
  unsigned long nextName_ = 0;
};

// "SEVERITY: message (SQLSTATE code)" for a server's error, else libpq's message.
Error resultError(PGconn* conn, const PGresult* result);

}  // namespace persistence
