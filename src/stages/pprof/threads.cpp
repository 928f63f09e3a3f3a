// /threads: the stacks of every thread of the process. Each thread is sent a
// real-time signal in turn; its handler captures its own stack into the one
// preallocated slot (no allocation, no lock, errno kept) and marks it done.
// A thread that does not answer within the time-out is left out.
// Requests that ask at the same time share one dump (gDumps): a dump signals
// every thread, so dumps one after another for a crowd of requests would each
// take longer as the crowd's waiting workers add threads. Each request renders
// its own form of the shared stacks. A request whose client has gone is not
// dumped for, and one that finds neither a blocking slot nor room to wait for
// the running dump is answered 503 with Retry-After.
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
#include "http/thread_budget.h"
#include "stages/pprof/named.h"
#include "stages/pprof/never_destroyed.h"
#include "stages/pprof/profiles.h"
#include "stages/pprof/single_flight.h"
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

using ThreadDump = std::vector<ThreadStack>;

// The whole work of a dump, with no request state: it may run on any thread
// that can block for a while (each thread it signals may take kThreadTimeout).
ThreadDump dumpAllThreads() {
  loadDebugData();
  std::lock_guard lock(gDumpMutex);
  ThreadDump out;
  for (int tid : threadIds()) {
    ThreadStack t{tid, threadName(tid), {}};
    if (dumpOne(tid, t.stack)) out.push_back(std::move(t));
  }
  return out;
}

// Owner: this file; shared by every dump request of the process.
[[maybe_unused]] NeverDestroyed<SingleFlight<ThreadDump>> gDumps;

// The stacks for one request: a dump of its own or the one running; nullptr
// when the request has been answered instead.
[[maybe_unused]] std::shared_ptr<const ThreadDump> sharedDump(const ProfileRequest& request, ProfileResponse& response) {
  if (clientGone(request)) {
    failGone(response);
    return nullptr;
  }
  // Dumping, or waiting for a dump, holds this request's thread of the blocking pool.
  std::shared_ptr<const ThreadDump> dump = gDumps.get().share(dumpAllThreads);
  if (!dump) failBusy(response);
  return dump;
}

[[maybe_unused]] ProfileData collectThreads(const ThreadDump& dump) {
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
  for (const ThreadStack& t : dump) groups[t.stack] += 1;
  for (auto& [stack, count] : groups) out.samples.push_back(ProfileSample{stack, {count}, {}});
  return out;
}

[[maybe_unused]] std::string threadsText(const ThreadDump& dump) {
  std::ostringstream out;
  for (const ThreadStack& t : dump) {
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
  std::shared_ptr<const ThreadDump> dump;
  auto admit = [&](ProfileResponse& answer) {
    dump = sharedDump(request, answer);
    return dump != nullptr;
  };
  auto collect = [&](const ProfileRequest&) { return collectThreads(*dump); };
  auto text = [&](const ProfileRequest&, int debug) {
    return debug == 1 ? renderText(collectThreads(*dump), "threads") : threadsText(*dump);
  };
  serveNamed(NamedProfile{"threads", false, collect, text, admit}, request, response);
}

#else

void serveThreads(const ProfileRequest&, ProfileResponse& response) {
  serveUnavailable(response);
}

#endif

}  // namespace stages::pprof
