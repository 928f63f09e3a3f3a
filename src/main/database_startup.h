// Runs the database's start-up steps (main/database_entry.h) in a child process
// that loads the start-up module from the bytes the binary carries
// (database_module_bytes.h): libpq, TLS, Kerberos and LDAP are mapped only there
// and leave with it, so the service's resident memory holds none of them.
// Called on the start-up thread before any other thread exists (fork).
// The child writes the persistence log to the inherited standard output, and
// the report of a failed open to standard error, as start-up always did.
#pragma once

#include <vector>

#include "main/database_entry.h"

namespace main_ {

// The sockets of the pool's idle connections, handed over by the child: held,
// never read nor written, so that the connections stay open, idle, until the
// service ends (as the pool promises). Closed with this object.
class DatabaseConnections {
 public:
  DatabaseConnections() = default;
  DatabaseConnections(const DatabaseConnections&) = delete;
  DatabaseConnections& operator=(const DatabaseConnections&) = delete;
  ~DatabaseConnections();
  void adopt(int fd) { fds_.push_back(fd); }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// 0 when start-up goes on (the database opened; a failed migration or insertion
// is only logged); 2 when the database could not be opened or the child failed.
int runDatabaseStartup(const DatabaseSteps& steps, DatabaseConnections& connections);

}  // namespace main_
