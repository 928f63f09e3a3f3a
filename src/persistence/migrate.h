// Brings a table to its declared shape: creates it when absent, otherwise adds
// missing columns and reconciles types, nullability, defaults, unique constraints
// and the index. Statements run one at a time, outside a transaction; the first
// failed statement ends the migration (it is logged, format B) and is returned.
#pragma once

#include <source_location>
#include <string_view>

#include "model/table.h"
#include "persistence/database.h"

namespace persistence {

Error migrate(Database& db, const model::Table& table,
              const std::source_location& at = std::source_location::current());

// Whether a stored type counts as the declared one: names compared without case,
// alternative names (int8/bigint, bool/boolean...) alike, and a declared type that
// begins with the stored name.
bool sameType(std::string_view declared, std::string_view stored);

}  // namespace persistence
