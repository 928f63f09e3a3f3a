// The database's part of start-up as one call: open the database with the
// settings and the client variables, migrate the contact-person table, insert
// the sample. Built into a module of its own (database_module.cpp) that
// start-up loads in a short-lived child process, so that the long-running
// service never maps libpq and the libraries it pulls in (TLS, Kerberos, LDAP).
#pragma once

#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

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

// The module's file name and its one entry point, of type StartupEntry: the
// steps, then the sockets of the pool's idle connections in sockets. The pool
// is never closed: the process that ran the steps ends, and the service holds
// those sockets from then on, so that the connections stay open, idle.
inline constexpr const char* kStartupModule = "libansp_database.so";
inline constexpr const char* kStartupEntry = "anspDatabaseStartup";
using StartupEntry = bool (*)(const StartupSteps* steps, std::vector<int>* sockets, std::string* openError);

}  // namespace persistence
