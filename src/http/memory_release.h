// Giving freed memory back to the system. Buffers above kKeptBufferBytes are
// freed after their request, but the allocator may keep their pages; the
// process installs a hook (the allocator's own release call) which the server
// runs at most once a second after such frees. Without a hook nothing is done.
//
// Shared state: the hook (set once at start-up) and a flag that large buffers
// were freed; both atomics, owned by this file.
#pragma once

namespace http {

using MemoryReleaseHook = void (*)();
void setMemoryReleaseHook(MemoryReleaseHook hook);

// Called after freeing a buffer above kKeptBufferBytes.
void noteLargeRelease();
// Runs the hook when large buffers were freed since its last run, at most
// once a second; called by the server's supervisor.
void releaseFreedMemoryIfDue();
// True while large buffers were freed and the hook has not run since: the
// supervisor then comes back within a second instead of sleeping on.
bool freedMemoryPending();

}  // namespace http
