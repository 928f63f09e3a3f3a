// Runs the database's start-up steps (persistence/startup.h) in a child process
// that loads the start-up module: libpq, TLS, Kerberos and LDAP are mapped only
// there and leave with it, so the service's resident memory holds none of them.
// Called on the start-up thread before any other thread exists (fork).
// The child writes the persistence log to the inherited standard output, and
// the report of a failed open to standard error, as start-up always did.
#pragma once

#include "persistence/startup.h"

namespace main_ {

// 0 when start-up goes on (the database opened; a failed migration or insertion
// is only logged); 2 when the database could not be opened or the child failed.
int runDatabaseStartup(const persistence::StartupSteps& steps);

}  // namespace main_
