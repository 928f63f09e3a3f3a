/*
 * Turns a table declaration into SQL text that creates the table, creates an index or inserts a
 * row. Names pass through quoteIdent, so the server takes them exactly as declared, capitals and
 * reserved words included. A column's type is copied in unquoted and must already be valid SQL.
 */
#include "persistence/sql_text.h"

namespace persistence {

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string createTableSql(const model::Table& t) {
  std::string sql = "CREATE TABLE " + quoteIdent(t.name) + " (";
  std::string keys;
  std::string constraints;
  for (const model::Column& c : t.columns) {
    sql += quoteIdent(c.name) + " " + c.type + (c.notNull ? " NOT NULL" : "") + ",";
    if (c.primaryKey) keys += (keys.empty() ? "" : ",") + quoteIdent(c.name);
    if (c.unique) {
      constraints +=
          ",CONSTRAINT " + quoteIdent(t.uniqueName(c)) + " UNIQUE (" + quoteIdent(c.name) + ")";
    }
  }
  // Each column leaves a trailing comma: it separates the key clause when there is one and is
  // removed otherwise. Constraints bring their own leading comma, so they fit after either ending.
  if (!keys.empty()) {
    sql += "PRIMARY KEY (" + keys + ")";
  } else if (sql.back() == ',') {
    sql.pop_back();
  }
  return sql + constraints + ")";
}

std::string createIndexSql(const model::Table& t, const model::Column& c) {
  return "CREATE INDEX IF NOT EXISTS " + quoteIdent(t.indexName(c)) + " ON " + quoteIdent(t.name) +
         " (" + quoteIdent(c.name) + ")";
}

std::string insertSql(const model::Table& t) {
  std::string columns;
  std::string placeholders;
  std::string key;
  int n = 0;
  for (const model::Column& c : t.columns) {
    if (c.primaryKey) {
      key = quoteIdent(c.name);
      continue;
    }
    // n counts only the columns written, so id (the key), a, b gives (a,b) VALUES ($1,$2).
    if (n++ > 0) {
      columns += ",";
      placeholders += ",";
    }
    columns += quoteIdent(c.name);
    placeholders += "$" + std::to_string(n);
  }
  std::string sql =
      "INSERT INTO " + quoteIdent(t.name) + " (" + columns + ") VALUES (" + placeholders + ")";
  if (!key.empty()) sql += " RETURNING " + key;
  return sql;
}

}  // namespace persistence
