// The start-up database module's one entry point and what start-up hands it, in
// plain types, so that the service, which loads the module, needs no header of
// the persistence layer built into it (database_module.cpp).
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace main_ {

struct DatabaseSteps {
  std::string_view settings;                               // the connection text
  const std::function<const char*(const char*)>* lookup;  // the environment as read at start
  // Where start-up asked for each step, for the persistence log.
  std::source_location openAt;
  std::source_location migrateAt;
  std::source_location insertAt;
};

// Runs the steps and puts the sockets of the pool's idle connections in sockets;
// false when the database could not be opened (openError says why). The pool is
// never closed: the process that ran the steps ends, and the service holds those
// sockets from then on, so that the connections stay open, idle.
inline constexpr const char* kDatabaseEntry = "anspDatabaseStartup";
using DatabaseEntry = bool (*)(const DatabaseSteps* steps, std::vector<int>* sockets, std::string* openError);

}  // namespace main_
