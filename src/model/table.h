// The table derived from a record's field declaration by the naming rule: the
// table name, the columns in declared order, the constraint and index names.
#pragma once

#include <string>
#include <vector>

#include "model/ansprechpartner.h"
#include "model/naming.h"

namespace model {

struct Column {
  std::string name;
  std::string type;
  bool primaryKey = false;
  bool notNull = false;
  bool unique = false;
  bool indexed = false;
  const FieldSpec* field = nullptr;
};

struct Table {
  std::string name;
  std::vector<Column> columns;

  const Column* find(const std::string& column) const;
  std::string uniqueName(const Column& c) const { return uniqueConstraintName(name, c.name); }
  std::string indexName(const Column& c) const { return model::indexName(name, c.name); }
};

// "ansprechpartners" with its sixteen columns.
const Table& ansprechpartnerTable();

}  // namespace model
