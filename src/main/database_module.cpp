// The entry point of the start-up database module (main/database_entry.h);
// built into that module alone, with the persistence layer.
#include <cstdlib>
#include <memory>

#include "main/database_entry.h"
#include "persistence/client_environment.h"
#include "persistence/database.h"
#include "persistence/startup.h"

extern "C" __attribute__((visibility("default"))) bool anspDatabaseStartup(
    const main_::DatabaseSteps* steps, std::vector<int>* sockets, std::string* openError) {
  // libpq would read these by itself, in ways of its own; the snapshot in steps
  // holds them, and the persistence layer decides. Only this process, the
  // short-lived child that runs the steps, ever loads libpq.
  for (const char* name : persistence::kLibpqVariables) unsetenv(name);
  std::unique_ptr<persistence::Database> db;
  if (!persistence::runStartupSteps({.settings = steps->settings,
                                     .lookup = steps->lookup,
                                     .openAt = steps->openAt,
                                     .migrateAt = steps->migrateAt,
                                     .insertAt = steps->insertAt},
                                    db, *openError)) {
    return false;
  }
  *sockets = db->idleSockets();
  // Never closed: closing would end the connections that the service holds
  // from now on. The process that loaded this module ends right after.
  (void)db.release();
  return true;
}

// The type the loader expects.
static_assert(std::is_same_v<decltype(&anspDatabaseStartup), main_::DatabaseEntry>);
