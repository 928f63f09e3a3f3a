/*
 * Runs the steps in order on one database handle. Only a failed open ends the run early, because
 * migration and insertion both need the db it fills.
 */
#include "persistence/startup.h"

#include <memory>

#include "model/table.h"
#include "persistence/database.h"
#include "persistence/migrate.h"
#include "persistence/seed.h"

namespace persistence {

bool runStartupSteps(const StartupSteps& steps, std::unique_ptr<Database>& db, std::string& openError) {
  const ClientEnvironment environment = ClientEnvironment::from(*steps.lookup);
  if (Error e = openDatabase(steps.settings, environment, Log(), db, steps.openAt)) {
    openError = e.text();
    return false;
  }
  (void)migrate(*db, model::ansprechpartnerTable(), steps.migrateAt);
  // floor drops whatever the clock gives below a microsecond: 1.2345678 s becomes 1.234567 s.
  model::Ansprechpartner sample = sampleAnsprechpartner(
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  (void)insertRecord(*db, sample, steps.insertAt);
  return true;
}

}  // namespace persistence
