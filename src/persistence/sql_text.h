// Statement texts built from our own table declaration: identifiers are quoted,
// values never appear in them (they travel as parameters).
#pragma once

#include <string>
#include <string_view>

#include "model/table.h"

namespace persistence {

// "name" with any double quote doubled.
std::string quoteIdent(std::string_view name);

// CREATE TABLE with the columns in declared order, primary key and unique constraints.
std::string createTableSql(const model::Table& t);
std::string createIndexSql(const model::Table& t, const model::Column& c);
// INSERT of every column but the primary key, $1.. in column order, RETURNING the key.
std::string insertSql(const model::Table& t);

}  // namespace persistence
