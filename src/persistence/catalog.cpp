/*
 * Reads the present shape of a table from PostgreSQL's catalogs. readTable first asks for the
 * database name, which the column query takes as a parameter, then creates one StoredColumn per
 * row and merges keys and formatted types into these by column name. The existence checks share
 * count. A failed statement ends the call and its error is returned, while results go to the out
 * parameter.
 */
#include "persistence/catalog.h"

#include "persistence/sql_text.h"

namespace persistence {
namespace {

constexpr const char* kTableCount =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
    "table_name = $1 AND table_type = $2";

constexpr const char* kIndexCount =
    "SELECT count(*) FROM pg_indexes WHERE tablename = $1 AND indexname = $2 AND schemaname = "
    "CURRENT_SCHEMA()";

// readTable reads this select list by position, row[0] to row[10], so both must change together.
// The description is joined with LEFT JOIN so that columns without a comment still appear.
constexpr const char* kColumns =
    "SELECT c.column_name, c.is_nullable = 'YES', c.udt_name, c.character_maximum_length, "
    "c.numeric_precision, c.numeric_scale, c.datetime_precision, t.typlen, c.column_default, "
    "d.description, c.identity_increment FROM information_schema.columns AS c "
    "JOIN pg_catalog.pg_type AS t ON t.typname = c.udt_name AND t.typnamespace = "
    "(SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = c.udt_schema) "
    "LEFT JOIN pg_catalog.pg_description AS d ON d.classoid = 'pg_catalog.pg_class'::regclass AND "
    "d.objoid = (quote_ident(c.table_schema) || '.' || quote_ident(c.table_name))::regclass AND "
    "d.objsubid = c.ordinal_position "
    "WHERE c.table_catalog = $1 AND c.table_schema = CURRENT_SCHEMA() AND c.table_name = $2 "
    "ORDER BY c.ordinal_position";

// Only constraints over a single column pass the length test, so conkey[1] is that column
// (PostgreSQL arrays start at 1). A key over two columns marks neither of them.
constexpr const char* kKeys =
    "SELECT a.attname, con.contype, con.conname FROM pg_catalog.pg_constraint AS con "
    "JOIN pg_catalog.pg_class AS cl ON cl.oid = con.conrelid "
    "JOIN pg_catalog.pg_attribute AS a ON a.attrelid = cl.oid AND a.attnum = con.conkey[1] "
    "WHERE cl.relname = $1 AND cl.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE "
    "nspname = CURRENT_SCHEMA()) AND con.contype IN ('p', 'u') AND array_length(con.conkey, 1) = 1";

// Numbers up to 0 belong to system columns, and dropped columns keep their row in pg_attribute,
// hence both filters. format_type includes the modifier, as in character varying(20).
constexpr const char* kFormattedTypes =
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod) FROM "
    "pg_catalog.pg_attribute "
    "AS a JOIN pg_catalog.pg_class AS cl ON cl.oid = a.attrelid WHERE cl.relname = $1 AND "
    "cl.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = CURRENT_SCHEMA()) "
    "AND a.attnum > 0 AND NOT a.attisdropped";

// Object ids are unique only within one catalog, so classoid must be tested as well; objsubid
// selects the column.
constexpr const char* kComment =
    "SELECT d.description FROM pg_catalog.pg_description AS d JOIN pg_catalog.pg_attribute AS a ON "
    "a.attrelid = d.objoid AND a.attnum = d.objsubid JOIN pg_catalog.pg_class AS cl ON cl.oid = "
    "a.attrelid WHERE d.classoid = 'pg_catalog.pg_class'::regclass AND cl.relname = $1 AND "
    "a.attname = $2 AND cl.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = "
    "CURRENT_SCHEMA())";

Error count(Database& db, const Location& at, const char* sql, std::vector<Value> params,
            bool& nonZero) {
  StatementResult r = db.query(at, sql, params);
  if (r.error) return r.error;
  // The count is compared as text; a missing row or a null counts as zero. After an error nonZero
  // keeps its old value, so the error has to be checked first.
  nonZero = !r.rows.empty() && r.rows[0][0] && *r.rows[0][0] != "0";
  return {};
}

StoredColumn* findMutable(StoredTable& t, const std::string& name) {
  for (StoredColumn& c : t.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

const StoredColumn* StoredTable::find(const std::string& name) const {
  for (const StoredColumn& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Error tableExists(Database& db, const Location& at, const std::string& table, bool& exists) {
  // The type parameter keeps a view of the same name from counting as the table.
  return count(db, at, kTableCount, {table, std::string("BASE TABLE")}, exists);
}

Error indexExists(Database& db, const Location& at, const std::string& table,
                  const std::string& index, bool& exists) {
  return count(db, at, kIndexCount, {table, index}, exists);
}

Error readTable(Database& db, const Location& at, const std::string& table, StoredTable& out) {
  // Columns are appended to out, so it should start empty: a second call with the same object
  // would list them twice. After an error it holds whatever was read until then.
  StatementResult r = db.query(at, "SELECT CURRENT_DATABASE()", {});
  if (r.error) return r.error;
  out.database = r.rows.empty() ? "" : r.rows[0][0].value_or("");

  r = db.query(at, kColumns, {out.database, table});
  if (r.error) return r.error;
  for (const auto& row : r.rows) {
    StoredColumn c;
    c.name = row[0].value_or("");
    c.nullable = row[1].value_or("t") == "t";
    c.typeName = row[2].value_or("");
    // These stay optional so that a null, such as the length of a boolean column, remains distinct
    // from a value.
    c.characterLength = row[3];
    c.numericPrecision = row[4];
    c.numericScale = row[5];
    c.timePrecision = row[6];
    c.typeLength = row[7];
    c.defaultValue = row[8];
    c.comment = row[9];
    c.identityIncrement = row[10];
    out.columns.push_back(std::move(c));
  }

  // The column types as the server reports them for a row: a one-row probe.
  r = db.exec(at, "SELECT * FROM " + quoteIdent(table) + " LIMIT 1");
  if (r.error) return r.error;

  r = db.query(at, kKeys, {table});
  if (r.error) return r.error;
  for (const auto& row : r.rows) {
    StoredColumn* c = findMutable(out, row[0].value_or(""));
    // information_schema.columns shows only columns the current user has access to, while
    // pg_constraint has no such limit, so a key can name a column that out lacks.
    if (c == nullptr) continue;
    if (row[1].value_or("") == "p") {
      c->primaryKey = true;
    } else {
      // The query admits only 'p' and 'u', so this row is a unique constraint.
      c->uniqueConstraint = row[2].value_or("");
    }
  }

  r = db.query(at, kFormattedTypes, {table});
  if (r.error) return r.error;
  for (const auto& row : r.rows) {
    if (StoredColumn* c = findMutable(out, row[0].value_or("")))
      c->formattedType = row[1].value_or("");
  }
  return {};
}

Error readComment(Database& db, const Location& at, const std::string& table,
                  const std::string& column, std::optional<std::string>& out) {
  StatementResult r = db.query(at, kComment, {table, column});
  if (r.error) return r.error;
  // No row means no comment is stored for that name, and out becomes empty.
  out = r.rows.empty() ? std::nullopt : r.rows[0][0];
  return {};
}

}  // namespace persistence
