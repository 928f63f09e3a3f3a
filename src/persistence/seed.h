// The sample contact person inserted at every start, and the insertion of a
// record in its own transaction.
#pragma once

#include <source_location>

#include "model/ansprechpartner.h"
#include "model/table.h"
#include "persistence/database.h"

namespace persistence {

// The sample record with both time stamps set to now.
model::Ansprechpartner sampleAnsprechpartner(model::TimePoint now);

// "begin", the INSERT of every column but "id" (RETURNING "id"), then "commit";
// on failure "rollback", one format-B line timed over the whole operation, and
// the error. On success the record's ID holds the stored key.
Error insertRecord(Database& db, model::Ansprechpartner& record,
                   const std::source_location& at = std::source_location::current());

}  // namespace persistence
