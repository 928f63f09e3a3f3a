// What the database holds of a table: its columns with their types, nullability,
// defaults, comments and single-column key and unique constraints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "persistence/database.h"

namespace persistence {

struct StoredColumn {
  std::string name;
  bool nullable = true;
  std::string typeName;  // the catalog's name: int8, bool, text...
  std::optional<std::string> characterLength;
  std::optional<std::string> numericPrecision;
  std::optional<std::string> numericScale;
  std::optional<std::string> timePrecision;
  std::optional<std::string> typeLength;
  std::optional<std::string> defaultValue;
  std::optional<std::string> comment;
  std::optional<std::string> identityIncrement;
  std::string formattedType;
  bool primaryKey = false;
  std::optional<std::string> uniqueConstraint;  // name of a single-column UNIQUE constraint
};

struct StoredTable {
  std::string database;
  std::vector<StoredColumn> columns;
  const StoredColumn* find(const std::string& name) const;
};

// "SELECT count(*) FROM information_schema.tables ..." in the current schema.
Error tableExists(Database& db, const Location& at, const std::string& table, bool& exists);
// The reads that describe a present table; stops at the first failed statement.
Error readTable(Database& db, const Location& at, const std::string& table, StoredTable& out);
// The stored comment of one column, read from pg_description.
Error readComment(Database& db, const Location& at, const std::string& table,
                  const std::string& column, std::optional<std::string>& out);
Error indexExists(Database& db, const Location& at, const std::string& table,
                  const std::string& index, bool& exists);

}  // namespace persistence
