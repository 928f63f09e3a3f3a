// Installs the server's memory release hook: the allocator's own call that
// gives freed pages back to the system (tcmalloc when profiling is linked in,
// else glibc's trim), so that the resident set comes back down after a burst
// of large answers or bodies. Called once at start-up.
#pragma once

namespace main_ {

void installMemoryReleaseHook();

}  // namespace main_
