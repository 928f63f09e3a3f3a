/*
 * Runs SQL on one open connection, either as a simple query or through a least-recently-used cache
 * of prepared statements. query gets a statement name from prepared, turns the parameters into
 * text and executes; exec sends the text directly and leaves the cache alone. Both hand the libpq
 * result to collect, which copies it into a StatementResult.
 */
#include "persistence/connection.h"

#include <cstdlib>

namespace persistence {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

StatementResult collect(PGconn* conn, PgResultPtr result) {
  StatementResult out;
  ExecStatusType st = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    out.error = resultError(conn, result.get());
    out.count = 0;
    return out;
  }
  if (st == PGRES_TUPLES_OK) {
    int n = PQntuples(result.get());
    int fields = PQnfields(result.get());
    for (int r = 0; r < n; ++r) {
      std::vector<std::optional<std::string>> row;
      for (int f = 0; f < fields; ++f) {
        // PQgetvalue gives an empty string for NULL, so this test is what keeps NULL apart from
        // ''.
        if (PQgetisnull(result.get(), r, f)) {
          row.emplace_back();
        } else {
          row.emplace_back(PQgetvalue(result.get(), r, f));
        }
      }
      out.rows.push_back(std::move(row));
    }
  }
  // A command such as CREATE TABLE reports no number and leaves count unset; a result with rows
  // but no number, as from SHOW, has its rows counted instead.
  const char* affected = PQcmdTuples(result.get());
  if (affected != nullptr && *affected != '\0') {
    out.count = std::atoll(affected);
  } else if (st == PGRES_TUPLES_OK) {
    out.count = static_cast<long long>(out.rows.size());
  }
  return out;
}

}  // namespace

Error resultError(PGconn* conn, const PGresult* result) {
  if (result != nullptr) {
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (severity != nullptr && message != nullptr && code != nullptr) {
      return Error(std::string(severity) + ": " + message + " (SQLSTATE " + code + ")", code);
    }
    const char* text = PQresultErrorMessage(result);
    if (text != nullptr && *text != '\0') return Error(trimmed(text));
  }
  return Error(trimmed(PQerrorMessage(conn)));
}

Error Connection::prepared(const std::string& sql, std::string& name) {
  if (auto hit = cache_.find(sql); hit != cache_.end()) {
    // splice moves the node without invalidating iterators, so the one stored in cache_ stays
    // correct.
    recent_.splice(recent_.begin(), recent_, hit->second);
    name = hit->second->second;
    return {};
  }
  if (cache_.size() >= kStatementCacheSize) {
    // These references point into the last list node, so the map entry must be erased before
    // pop_back destroys the key.
    auto& [oldSql, oldName] = recent_.back();
    PgResultPtr(PQexec(conn_.get(), ("DEALLOCATE " + oldName).c_str()));
    cache_.erase(oldSql);
    recent_.pop_back();
  }
  name = "ansp_stmt_" + std::to_string(++nextName_);
  PgResultPtr result(PQprepare(conn_.get(), name.c_str(), sql.c_str(), 0, nullptr));
  if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return resultError(conn_.get(), result.get());
  }
  // Entered only after the server accepted it, so a failed text is prepared anew next time, under
  // a new number.
  recent_.emplace_front(sql, name);
  cache_[sql] = recent_.begin();
  return {};
}

StatementResult Connection::query(std::string_view sql, const std::vector<Value>& params) {
  std::string name;
  if (Error e = prepared(std::string(sql), name)) {
    StatementResult out;
    out.error = e;
    out.count = 0;
    return out;
  }
  // texts owns the strings that values points to and must outlive the PQexecPrepared call; an
  // absent text becomes a null pointer, which means SQL NULL.
  std::vector<std::optional<std::string>> texts;
  texts.reserve(params.size());
  for (const Value& v : params) texts.push_back(parameterText(v));
  std::vector<const char*> values;
  for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
  PgResultPtr result(PQexecPrepared(conn_.get(), name.c_str(), static_cast<int>(values.size()),
                                    values.data(), nullptr, nullptr, 0));
  return collect(conn_.get(), std::move(result));
}

StatementResult Connection::exec(std::string_view sql) {
  PgResultPtr result(PQexec(conn_.get(), std::string(sql).c_str()));
  return collect(conn_.get(), std::move(result));
}

}  // namespace persistence
