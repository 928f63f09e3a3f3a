// The profile handlers of the dispatch table, one file each (<name>.cpp).
#pragma once

#include <cstddef>

#include "stages/pprof/handler.h"

namespace stages::pprof {

void serveIndex(const ProfileRequest& request, ProfileResponse& response);
void serveCmdline(const ProfileRequest& request, ProfileResponse& response);
void serveCpuProfile(const ProfileRequest& request, ProfileResponse& response);
void serveSymbol(const ProfileRequest& request, ProfileResponse& response);
void serveTrace(const ProfileRequest& request, ProfileResponse& response);
void serveAllocs(const ProfileRequest& request, ProfileResponse& response);
void serveBlock(const ProfileRequest& request, ProfileResponse& response);
void serveThreads(const ProfileRequest& request, ProfileResponse& response);
void serveHeap(const ProfileRequest& request, ProfileResponse& response);
void serveMutex(const ProfileRequest& request, ProfileResponse& response);
void serveThreadCreate(const ProfileRequest& request, ProfileResponse& response);

// Current counts for the index page.
std::size_t allocsCount();
std::size_t blockCount();
std::size_t threadsCount();
std::size_t heapCount();
std::size_t mutexCount();

// The recorders' set-up, each in its profile's file.
void installContentionHook();
void installThreadDumpHandler();

// Installs the recorders' hooks (lock contention, trace points) and warms up
// stack capture; idempotent.
void installRecorders();

}  // namespace stages::pprof
