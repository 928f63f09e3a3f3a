/*
 * Derives a thread ceiling from the CPU count, the user's process limit and the cgroup pids
 * limits, then counts threads and blocking work against it. The limits are read once, when the
 * process-wide budget is first used, so later changes to them go unnoticed. Both counts share one
 * atomic word, so a check and its update are one step. Each successful start needs exactly one
 * matching end.
 */
#include "http/thread_budget.h"

#include "http/cpu_count.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <type_traits>
#include <vector>

namespace http {
namespace {

// A limit less what is left to others: a quarter, at least 4.
long usableOf(long limit) {
  // A limit of 100 leaves 75 and one of 10 leaves 6; a limit below 4 goes negative, which
  // threadCeiling lifts to 1.
  return limit - std::max(4L, limit / 4);
}

// A file that cannot be opened reads as empty text, which the parsers below take as no limit or no
// path.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tightest pids.max of a cgroup directory and its parents up to root.
long pidsMaxUpTo(std::string dir, std::string_view root) {
  long tightest = kUnlimited;
  for (;;) {
    long here = parsePidsMax(readText(dir + "/pids.max"));
    if (here != kUnlimited && (tightest == kUnlimited || here < tightest)) tightest = here;
    // dir must begin with root: the walk cuts one component at a time and ends after root itself
    // has been read.
    if (dir.size() <= root.size()) return tightest;
    dir.resize(dir.rfind('/'));
  }
}

// The cgroup v1 path of the pids controller ("N:...pids...:/path"); empty when absent.
std::string pidsControllerPath(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string controllers(line.substr(first + 1, second - first - 1));
    // The added commas make only a whole controller name match, first or last in the list too.
    if (("," + controllers + ",").find(",pids,") != std::string::npos) return std::string(line.substr(second + 1));
  }
  return {};
}

}  // namespace

int threadCeiling(const ThreadLimits& limits) {
  // With 4 CPUs this is 32 * 4 + 256 = 384; a pids limit of 200 then lowers it to 150.
  long ceiling = std::min<long>(static_cast<long>(kThreadsPerCpu) * std::max(limits.cpus, 1) + kThreadsBase,
                                kMaxThreads);
  for (long limit : {limits.processes, limits.pids}) {
    if (limit != kUnlimited) ceiling = std::min(ceiling, usableOf(limit));
  }
  return static_cast<int>(std::max(ceiling, 1L));
}

std::string cgroupPath(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return {};
}

long parsePidsMax(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters, overflow and empty text all end here, not only "max".
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return kUnlimited;
  return value;
}

ThreadLimits readThreadLimits() {
  ThreadLimits limits;
  rlimit nproc{};
  if (getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY) {
    // The cap keeps the value within long and is far too high to affect the ceiling.
    limits.processes = static_cast<long>(std::min<rlim_t>(nproc.rlim_cur, 1L << 40));
  }
  std::string cgroups = readText("/proc/self/cgroup");
  std::vector<long> found;
  if (std::string v2 = cgroupPath(cgroups); !v2.empty()) {
    found.push_back(pidsMaxUpTo("/sys/fs/cgroup" + (v2 == "/" ? std::string() : v2), "/sys/fs/cgroup"));
  }
  if (std::string v1 = pidsControllerPath(cgroups); !v1.empty()) {
    found.push_back(pidsMaxUpTo("/sys/fs/cgroup/pids" + (v1 == "/" ? std::string() : v1), "/sys/fs/cgroup/pids"));
  }
  for (long pids : found) {
    if (pids != kUnlimited && (limits.pids == kUnlimited || pids < limits.pids)) limits.pids = pids;
  }
  limits.cpus = availableCpus();
  return limits;
}

ThreadBudget& ThreadBudget::process() {
  // Trivially destructible, so detached threads that end after main returns still find it.
  static_assert(std::is_trivially_destructible_v<ThreadBudget>);
  static ThreadBudget budget(threadCeiling(readThreadLimits()), 1);
  return budget;
}

bool ThreadBudget::startThread() {
  std::uint64_t c = counts_.load();
  do {
    // A failed exchange reloads c, so the ceiling is tested again against the current count.
    if (liveOf(c) >= ceiling_) return false;
  } while (!counts_.compare_exchange_weak(c, pack(liveOf(c) + 1, blockingOf(c))));
  return true;
}

void ThreadBudget::endThread() {
  std::uint64_t c = counts_.load();
  while (!counts_.compare_exchange_weak(c, pack(liveOf(c) - 1, blockingOf(c)))) {
  }
}

bool ThreadBudget::startBlocking() {
  std::uint64_t c = counts_.load();
  do {
    // With a ceiling of 10 and 8 live threads, two slots fit and a third is refused.
    if (liveOf(c) + blockingOf(c) >= ceiling_) return false;
  } while (!counts_.compare_exchange_weak(c, pack(liveOf(c), blockingOf(c) + 1)));
  return true;
}

void ThreadBudget::holdBlocking() {
  std::uint64_t c = counts_.load();
  // No ceiling test here, yet the raised count leaves less room for startBlocking.
  while (!counts_.compare_exchange_weak(c, pack(liveOf(c), blockingOf(c) + 1))) {
  }
}

void ThreadBudget::endBlocking() {
  std::uint64_t c = counts_.load();
  // Undoes one startBlocking or one holdBlocking alike.
  while (!counts_.compare_exchange_weak(c, pack(liveOf(c), blockingOf(c) - 1))) {
  }
}

}  // namespace http
