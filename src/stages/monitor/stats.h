// The monitor's figures: parsers for the proc file system's texts, the CPU
// formulas, and `MonitorStats`, which measures every figure below one proc root
// and publishes each one as a whole.
//
// Shared state of MonitorStats: the published figures, guarded by figuresMutex_
// (the refresher replaces them one by one); their JSON, which the refresher
// replaces as a whole and requests copy without a lock (PublishedText); the
// previous CPU samples, guarded by sampleMutex_ (only measure() touches them).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/json.h"
#include "http/profiled_mutex.h"
#include "stages/monitor/published_text.h"
#include "stages/monitor/sock_diag.h"

namespace stages {

// The eight published figures; a figure never measured successfully reads 0.
struct MonitorFigures {
  double pidCpu = 0;          // percent of the whole machine since the previous refresh
  std::uint64_t pidRam = 0;   // resident set size, bytes
  std::int64_t pidConns = 0;  // TCP connections of this process
  double osCpu = 0;           // percent of non-idle host CPU time since the previous refresh
  std::uint64_t osRam = 0;    // used host memory, bytes
  std::uint64_t osTotalRam = 0;
  double osLoadAvg = 0;  // one-minute load average
  std::int64_t osConns = 0;
};

// {"pid":{"cpu","ram","conns"},"os":{"cpu","ram","total_ram","load_avg","conns"}}
void toJson(http::JsonWriter& writer, const MonitorFigures& figures);

// --- Parsers: the text of one proc file in, the figure out; nullopt when it does not parse. ---

// The kernel reports process times in USER_HZ, which is 100 on Linux.
inline constexpr double kTicksPerSecond = 100;

// User time + system time + aggregated block-I/O delay (fields 14, 15, 42) of a
// process's "stat" text, in ticks. A missing or unreadable field 42 counts 0.
std::optional<std::uint64_t> parseProcessCpuTicks(std::string_view stat);

// Cumulative host CPU time of the "cpu" line (the first line of the root "stat").
struct CpuSample {
  std::uint64_t busy = 0;   // user + nice + system + iowait + irq + softirq + steal
  std::uint64_t total = 0;  // busy + idle; guest columns are not counted
};
std::optional<CpuSample> parseSystemCpuSample(std::string_view stat);

// The resident size in pages: the second field of "statm".
std::optional<std::uint64_t> parseStatmResidentPages(std::string_view statm);

// From "meminfo" (kB values times 1024): total is MemTotal; used is MemTotal -
// MemFree - Buffers - (Cached + SReclaimable), never below 0. MemTotal is required,
// a missing other line counts 0.
struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};
std::optional<MemoryFigures> parseMeminfo(std::string_view meminfo);

// The first field of "loadavg"; nothing when it is not a finite number.
std::optional<double> parseLoadavg(std::string_view loadavg);

// The inode of a descriptor link target "socket:[12345]".
std::optional<std::uint64_t> parseSocketInode(std::string_view linkTarget);

// Adds the distinct (local address and port, remote address and port, state)
// entries of a "net/tcp" or "net/tcp6" table to out. The heading line, lines of
// fewer than ten columns and entries whose addresses do not decode are skipped.
// With inodes (ascending), only entries whose inode (tenth column) is among them are taken.
using TcpEntrySet = std::unordered_set<std::string>;
void collectTcpEntries(std::string_view table, const SortedInodes* inodes, TcpEntrySet& out);

// --- Formulas ---

// Increase of the process's ticks in seconds per elapsed wall-clock second, as a
// percentage of all logical processors; 0 for no elapsed time.
double processCpuPercent(std::uint64_t previousTicks, std::uint64_t ticks, double elapsedSeconds,
                         unsigned processors);
// Busy growth over total growth in percent, within 0 to 100; 0 when busy did not
// grow, 100 when busy grew but total did not.
double systemCpuPercent(CpuSample previous, CpuSample current);

// --- Environment ---

// hostProc when set and not empty, else "/proc".
std::string procRoot(const char* hostProc);
// Logical processors this process may run on (at least 1).
unsigned availableProcessors();

// Measures the figures of one process below one proc root; the connections of
// this process under "/proc" from the kernel's socket diagnostics (one walk of
// its tables for both counts), else from the text tables. measure() is called by
// one thread at a time (start-up, then the refresher); snapshot() from any thread.
class MonitorStats {
 public:
  // Takes the host CPU sample that the first measurement is compared with.
  MonitorStats(std::string root, int pid, unsigned processors);
  MonitorStats(const MonitorStats&) = delete;
  MonitorStats& operator=(const MonitorStats&) = delete;

  // Measures each figure in turn and publishes the ones obtained without error;
  // a figure that fails keeps its previous value.
  void measure();
  // A copy of the published figures; may mix two consecutive measurements.
  MonitorFigures snapshot() const;
  // Replaces out with the JSON of the figures as the last measure() left them
  // (of all zeros before the first): encoded once per measurement, so a request
  // only copies bytes.
  void copyJson(std::string& out) const;

 private:
  std::optional<double> measureProcessCpu();
  std::optional<double> measureSystemCpu();
  std::optional<std::uint64_t> measureProcessRam() const;
  std::optional<MemoryFigures> measureSystemMemory() const;
  std::optional<double> measureLoadAvg() const;
  struct ConnectionCounts {
    std::optional<std::int64_t> process;
    std::optional<std::int64_t> system;
  };
  ConnectionCounts measureConnections() const;
  std::optional<SortedInodes> socketInodes() const;
  std::string processPath(std::string_view name) const;
  template <class Member, class Value>
  void publish(Member member, Value value);

  const std::string root_;
  const int pid_;
  const unsigned processors_;
  // The tables below the root are this process's own network namespace, which
  // the kernel's socket diagnostics also report, at a fraction of the cost.
  const bool askKernel_;

  http::Mutex sampleMutex_;  // guards the previous samples below
  std::optional<std::uint64_t> previousTicks_;
  std::chrono::steady_clock::time_point previousTime_;
  std::optional<CpuSample> previousSystem_;

  void publishJson();

  mutable http::Mutex figuresMutex_;  // guards figures_
  MonitorFigures figures_;
  PublishedText json_;
  std::string jsonScratch_;  // the next JSON; only measure() touches it
};

}  // namespace stages
