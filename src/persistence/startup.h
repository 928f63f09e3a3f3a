// The database's part of start-up as one call: open the database with the
// settings and the client variables, migrate the contact-person table, insert
// the sample. Built into start-up's database module (main/database_module.cpp),
// which the service loads in a short-lived child process only, so that the
// long-running service never maps libpq and the libraries it pulls in (TLS,
// Kerberos, LDAP).
#pragma once

#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "persistence/client_environment.h"

namespace persistence {

struct StartupSteps {
  std::string_view settings;                 // the connection text
  const ClientEnvironment::Lookup* lookup;   // the process's variables as read at start
  // Where start-up asked for each step, for the persistence log.
  std::source_location openAt;
  std::source_location migrateAt;
  std::source_location insertAt;
};

class Database;

// Runs the steps; false when the database could not be opened (openError says
// why). A failed migration or insertion is logged and does not count. db is the
// pool, whose idle connections stay open for the life of the service.
bool runStartupSteps(const StartupSteps& steps, std::unique_ptr<Database>& db, std::string& openError);

}  // namespace persistence
