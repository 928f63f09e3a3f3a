// The entry point of the start-up database module (see persistence/startup.h);
// built into that module alone.
#include <memory>

#include "persistence/database.h"
#include "persistence/startup.h"

extern "C" __attribute__((visibility("default"))) bool anspDatabaseStartup(
    const persistence::StartupSteps* steps, std::vector<int>* sockets, std::string* openError) {
  std::unique_ptr<persistence::Database> db;
  if (!persistence::runStartupSteps(*steps, db, *openError)) return false;
  *sockets = db->idleSockets();
  // Never closed: closing would end the connections that the service holds
  // from now on. The process that loaded this module ends right after.
  (void)db.release();
  return true;
}

// The type the loader expects.
static_assert(std::is_same_v<decltype(&anspDatabaseStartup), persistence::StartupEntry>);
