// The profile table: every sub-path the profiling stage answers, with its
// handler and what the index page shows of it. The router, the index page and
// the tests read this table alone, so a new profile is one row here and its own
// file (<name>.cpp), which defines the functions declared below.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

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

// Current counts of the named profiles, for the index page.
std::size_t allocsCount();
std::size_t blockCount();
std::size_t threadsCount();
std::size_t heapCount();
std::size_t mutexCount();
std::size_t threadCreateCount();

struct Profile {
  std::string_view path;  // after the prefix, matched exactly and case-sensitively
  ProfileHandler serve;
  // Set for the named profiles (the ones that take "debug"): the index page's
  // count; the others show an empty cell.
  std::size_t (*count)();
  // The index page's line on what the profile holds; empty: not listed.
  std::string_view description;
  // The query of the index page's link, empty for none.
  std::string_view linkQuery;
};

// In the order of the index page: the named profiles, then the others.
inline constexpr auto kProfiles = std::to_array<Profile>({
    {"/", serveIndex, nullptr, "", ""},
    {"/allocs", serveAllocs, allocsCount, "sampled allocations since start, by allocating stack",
     "debug=1"},
    {"/block", serveBlock, blockCount,
     "where threads waited for the service's locks, and for how long", "debug=1"},
    {"/heap", serveHeap, heapCount,
     "sampled live objects, by allocating stack (gc=1 returns free memory first)", "debug=1"},
    {"/mutex", serveMutex, mutexCount,
     "where contended locks were held, and the delay that caused", "debug=1"},
    {"/threadcreate", serveThreadCreate, threadCreateCount, "the stacks that started each thread",
     "debug=1"},
    {"/threads", serveThreads, threadsCount,
     "the current stack of every thread (debug=2: each thread with its name)", "debug=1"},
    {"/cmdline", serveCmdline, nullptr, "the program's arguments, separated by NUL bytes", ""},
    {"/profile", serveCpuProfile, nullptr,
     "processor time over the seconds parameter (30 by default)", "seconds=30"},
    {"/symbol", serveSymbol, nullptr,
     "function names of program addresses (GET query or POST body, joined by \"+\")", ""},
    {"/trace", serveTrace, nullptr,
     "request handling over the seconds parameter, as Chrome trace event JSON", "seconds=1"},
});

// The router takes the first row that matches and the index page links a row
// by its path without the leading "/": each path must start with "/" and be
// the only one of its kind.
constexpr bool wellFormed(const decltype(kProfiles)& profiles) {
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (!profiles[i].path.starts_with('/')) return false;
    for (std::size_t j = i + 1; j < profiles.size(); ++j) {
      if (profiles[i].path == profiles[j].path) return false;
    }
  }
  return true;
}
static_assert(wellFormed(kProfiles), "a profile's path is missing its \"/\" or is listed twice");

// The recorders' set-up, each in its profile's file.
void installContentionHook();
void installThreadDumpHandler();

// Installs the recorders' hooks (lock contention, trace points) and warms up
// stack capture; idempotent.
void installRecorders();

}  // namespace stages::pprof
