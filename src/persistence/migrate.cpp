#include "persistence/migrate.h"

#include <array>
#include <cctype>
#include <utility>

#include "persistence/catalog.h"
#include "persistence/sql_text.h"

namespace persistence {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string canonicalType(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kAliases = {{
      {"int8", "bigint"},
      {"int4", "integer"},
      {"int", "integer"},
      {"int2", "smallint"},
      {"bool", "boolean"},
      {"float8", "double precision"},
      {"float4", "real"},
      {"varchar", "character varying"},
      {"bpchar", "character"},
      {"char", "character"},
      {"decimal", "numeric"},
      {"timestamptz", "timestamp with time zone"},
      {"timestamp", "timestamp without time zone"},
      {"timetz", "time with time zone"},
  }};
  std::string t = lower(type);
  for (auto [alias, name] : kAliases) {
    if (t == alias) return std::string(name);
  }
  return t;
}

Error run(Database& db, const Location& at, const std::string& sql) {
  return db.exec(at, sql).error;
}

// The statements for one present column, in the order type, nullability, default,
// unique constraint.
Error reconcile(Database& db, const Location& at, const model::Table& t, const model::Column& c,
                const StoredColumn& s) {
  const std::string alter =
      "ALTER TABLE " + quoteIdent(t.name) + " ALTER COLUMN " + quoteIdent(c.name);
  bool typeChange = !sameType(c.type, s.typeName);
  bool dropDefault = s.defaultValue.has_value();
  bool boolean = canonicalType(c.type) == "boolean";
  if (typeChange) {
    if (boolean && dropDefault) {
      if (Error e = run(db, at, alter + " DROP DEFAULT")) return e;
      dropDefault = false;
    }
    std::string cast = quoteIdent(c.name) + "::" + c.type;
    std::string stored = lower(s.typeName);
    if (boolean && (stored == "int2" || stored == "int8" || stored == "numeric")) {
      cast = quoteIdent(c.name) + "::int::" + c.type;
    }
    if (Error e = run(db, at, alter + " TYPE " + c.type + " USING " + cast)) return e;
  }
  if (!s.nullable && !c.notNull) {
    if (Error e = run(db, at, alter + " DROP NOT NULL")) return e;
  } else if (s.nullable && c.notNull && (typeChange || dropDefault)) {
    if (Error e = run(db, at, alter + " SET NOT NULL")) return e;
  }
  if (dropDefault) {
    if (Error e = run(db, at, alter + " DROP DEFAULT")) return e;
  }
  const std::string table = "ALTER TABLE " + quoteIdent(t.name);
  if (c.unique && !s.uniqueConstraint) {
    return run(db, at,
               table + " ADD CONSTRAINT " + quoteIdent(t.uniqueName(c)) + " UNIQUE (" +
                   quoteIdent(c.name) + ")");
  }
  if (!c.unique && s.uniqueConstraint) {
    // The constraint that is there, whatever it is called: a derived name that
    // differs from it would fail on every start.
    return run(db, at, table + " DROP CONSTRAINT " + quoteIdent(*s.uniqueConstraint));
  }
  return {};
}

Error createTable(Database& db, const Location& at, const model::Table& t) {
  if (Error e = run(db, at, createTableSql(t))) return e;
  for (const model::Column& c : t.columns) {
    if (!c.indexed) continue;
    if (Error e = run(db, at, createIndexSql(t, c))) return e;
  }
  return {};
}

Error updateTable(Database& db, const Location& at, const model::Table& t) {
  StoredTable stored;
  if (Error e = readTable(db, at, t.name, stored)) return e;
  for (const model::Column& c : t.columns) {
    const StoredColumn* s = stored.find(c.name);
    if (s == nullptr) {
      // Its unique constraint follows at the next start.
      if (Error e = run(db, at,
                        "ALTER TABLE " + quoteIdent(t.name) + " ADD " + quoteIdent(c.name) + " " +
                            c.type + (c.notNull ? " NOT NULL" : ""))) {
        return e;
      }
      continue;
    }
    // No column declares a comment, so a stored one leads to no statement.
    std::optional<std::string> comment;
    if (Error e = readComment(db, at, t.name, c.name, comment)) return e;
    if (c.primaryKey) continue;
    if (Error e = reconcile(db, at, t, c, *s)) return e;
  }
  for (const model::Column& c : t.columns) {
    if (!c.indexed) continue;
    bool exists = false;
    if (Error e = indexExists(db, at, t.name, t.indexName(c), exists)) return e;
    if (!exists) {
      if (Error e = run(db, at, createIndexSql(t, c))) return e;
    }
  }
  return {};
}

}  // namespace

bool sameType(std::string_view declared, std::string_view stored) {
  if (canonicalType(declared) == canonicalType(stored)) return true;
  std::string d = lower(declared);
  std::string s = lower(stored);
  return !s.empty() && d.rfind(s, 0) == 0;
}

Error migrate(Database& db, const model::Table& table, const std::source_location& where) {
  Location at = Location::of(where);
  bool exists = false;
  if (Error e = tableExists(db, at, table.name, exists)) return e;
  return exists ? updateTable(db, at, table) : createTable(db, at, table);
}

}  // namespace persistence
