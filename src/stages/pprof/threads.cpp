// /threads: the stacks of every thread of the process. Each thread is sent a
// real-time signal in turn; its handler captures its own stack into the one
// preallocated slot (no allocation, no lock, errno kept) and marks it done.
// One dump at a time (gDumpMutex); a thread that does not answer within the
// time-out is left out.
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "http/threads.h"
#include "stages/pprof/named.h"
#include "stages/pprof/profiles.h"
#include "stages/pprof/stack.h"
#include "stages/pprof/symbolize.h"

namespace stages::pprof {
namespace {

constexpr int kIdle = 0;
constexpr int kWriting = -1;
constexpr int kDone = -2;
constexpr auto kThreadTimeout = std::chrono::milliseconds(200);

// The slot the signalled thread writes. Owner: the dump holding gDumpMutex;
// state holds the target's thread id while a request is open.
struct DumpSlot {
  std::atomic<int> state{kIdle};
  void* frames[kMaxStackDepth];
  int depth = 0;
};
DumpSlot gSlot;
std::mutex gDumpMutex;

int dumpSignal() {
  return SIGRTMIN + 5;
}

pid_t currentThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

void onDumpSignal(int) {
  int savedErrno = errno;
  int expected = static_cast<int>(currentThreadId());
  if (gSlot.state.compare_exchange_strong(expected, kWriting)) {
    gSlot.depth = backtrace(gSlot.frames, kMaxStackDepth);
    gSlot.state.store(kDone, std::memory_order_release);
  }
  errno = savedErrno;
}

struct ThreadStack {
  int tid = 0;
  std::string name;
  std::vector<std::uintptr_t> stack;
};

std::vector<int> threadIds() {
  std::vector<int> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir)) {
    int id = std::atoi(entry->d_name);
    if (id > 0) ids.push_back(id);
  }
  closedir(dir);
  return ids;
}

std::string threadName(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool waitDone(std::chrono::steady_clock::time_point deadline) {
  while (gSlot.state.load(std::memory_order_acquire) != kDone) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    http::sleepFor(std::chrono::microseconds(200));
  }
  return true;
}

bool dumpOne(int tid, std::vector<std::uintptr_t>& stack) {
  gSlot.state.store(tid);
  if (syscall(SYS_tgkill, getpid(), tid, dumpSignal()) != 0) {
    gSlot.state.store(kIdle);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kThreadTimeout;
  if (!waitDone(deadline)) {
    int expected = tid;
    // Not started: withdraw the request. Started: let it finish.
    if (gSlot.state.compare_exchange_strong(expected, kIdle)) return false;
    if (!waitDone(deadline + kThreadTimeout)) return false;
  }
  // Frames 0 and 1 are the handler and the signal trampoline.
  int skip = gSlot.depth > 2 ? 2 : gSlot.depth;
  stack = toAddresses(gSlot.frames + skip, gSlot.depth - skip);
  gSlot.state.store(kIdle);
  return true;
}

std::vector<ThreadStack> dumpAll() {
  std::lock_guard lock(gDumpMutex);
  std::vector<ThreadStack> out;
  for (int tid : threadIds()) {
    ThreadStack t{tid, threadName(tid), {}};
    if (dumpOne(tid, t.stack)) out.push_back(std::move(t));
  }
  return out;
}

[[maybe_unused]] ProfileData collectThreads(const ProfileRequest&) {
  ProfileData out;
  out.sampleTypes = {{"threads", "count"}};
  out.periodType = "threads";
  out.periodUnit = "count";
  out.period = 1;
  out.timeNanos = nowNanos();
  // Stacks are captured inside a signal handler: the frame after the
  // trampoline is an exact address.
  out.leafIsExact = true;
  std::map<std::vector<std::uintptr_t>, std::int64_t> groups;
  for (ThreadStack& t : dumpAll()) groups[std::move(t.stack)] += 1;
  for (auto& [stack, count] : groups) out.samples.push_back(ProfileSample{stack, {count}, {}});
  return out;
}

[[maybe_unused]] std::string threadsText(const ProfileRequest& request, int debug) {
  if (debug == 1) return renderText(collectThreads(request), "threads");
  std::ostringstream out;
  for (const ThreadStack& t : dumpAll()) {
    out << "thread " << t.tid << " [" << t.name << "]:\n";
    for (std::size_t f = 0; f < t.stack.size(); ++f) {
      Symbol symbol;
      std::uintptr_t pc = t.stack[f];
      if (symbolize(f == 0 ? pc : pc - 1, symbol)) {
        out << symbol.name << "\n\t" << (symbol.file.empty() ? "?" : symbol.file) << ":"
            << symbol.line;
        if (symbol.start != 0) out << " +0x" << std::hex << (pc - symbol.start) << std::dec;
        out << "\n";
      } else {
        out << "0x" << std::hex << pc << std::dec << "\n\t?\n";
      }
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace

void installThreadDumpHandler() {
  struct sigaction action {};
  action.sa_handler = onDumpSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(dumpSignal(), &action, nullptr);
}

std::size_t threadsCount() {
  return threadIds().size();
}

#if ANSP_PROFILING

void serveThreads(const ProfileRequest& request, ProfileResponse& response) {
  serveNamed(NamedProfile{"threads", false, collectThreads, threadsText}, request, response);
}

#else

void serveThreads(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}

#endif

}  // namespace stages::pprof
