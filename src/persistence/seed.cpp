#include "persistence/seed.h"

#include <cstdlib>

#include "persistence/sql_text.h"

namespace persistence {

model::Ansprechpartner sampleAnsprechpartner(model::TimePoint now) {
  model::Ansprechpartner a;
  a.CreatedAt = now;
  a.UpdatedAt = now;
  a.Title = "Herr";
  a.FirstName = "Berolf";
  a.LastName = "Quandtner";
  a.EMail = "berolf.quandtner@zelmar.example";
  a.Phone = "+43 660 00000000";
  a.Notes = "Berolf Quandtner - Lieferant @ Zelmar";
  a.Description = "Eine beispiel Beschreibung";
  a.Active = true;
  a.Gender = model::Gender::Male;
  return a;
}

Error insertRecord(Database& db, model::Ansprechpartner& record,
                   const std::source_location& where) {
  const model::Table& table = model::ansprechpartnerTable();
  Location at = Location::of(where);
  std::string sql = insertSql(table);
  std::vector<Value> values;
  for (const model::Column& c : table.columns) {
    if (!c.primaryKey) values.push_back(c.field->value(record));
  }
  auto start = std::chrono::steady_clock::now();
  auto finish = [&](const StatementResult& r) {
    db.log().statement(at, std::chrono::steady_clock::now() - start, r.count,
                       renderStatement(sql, values), r.error ? &r.error.text() : nullptr);
    return r.error;
  };

  Lease lease;
  StatementResult result;
  if (Error e = db.acquire(lease)) {
    result.error = e;
    result.count = 0;
    return finish(result);
  }
  if (StatementResult begin = lease->exec("begin"); begin.error) {
    begin.count = 0;
    return finish(begin);
  }
  result = lease->query(sql, values);
  if (result.error) {
    lease->exec("rollback");
    result.count = 0;
    return finish(result);
  }
  if (StatementResult commit = lease->exec("commit"); commit.error) {
    commit.count = 0;
    return finish(commit);
  }
  if (!result.rows.empty() && result.rows[0][0]) {
    record.ID = std::strtoull(result.rows[0][0]->c_str(), nullptr, 10);
  }
  return finish(result);
}

}  // namespace persistence
