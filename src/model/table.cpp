/*
 * Derives the table description from the field declaration, one column for each field in declared
 * order, and looks columns up by exact name.
 */
#include "model/table.h"

#include "model/naming.h"

namespace model {

const Column* Table::find(const std::string& column) const {
  for (const Column& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

const Table& ansprechpartnerTable() {
  // Built once; the field pointers refer to the static array behind ansprechpartnerFields.
  static const Table kTable = [] {
    Table t;
    t.name = tableName(kAnsprechpartnerRecordName);
    for (const FieldSpec& f : ansprechpartnerFields()) {
      t.columns.push_back(Column{columnName(f.name), std::string(f.columnType), f.primaryKey,
                                 f.notNull, f.unique, f.indexed, &f});
    }
    return t;
  }();
  return kTable;
}

}  // namespace model
