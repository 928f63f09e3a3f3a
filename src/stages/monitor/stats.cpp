/*
 * Turns the text files of a proc tree into CPU, memory, load and TCP connection figures and hands
 * them out as a struct or as ready JSON. The free functions parse text and do arithmetic without
 * touching the system, giving nullopt where the input can't be read. MonitorStats reads the files,
 * passes them through those functions and stores each result under a mutex; a reading that fails
 * leaves the earlier figure standing. CPU use is the difference between two samples, so the object
 * keeps the previous counters from call to call. Each round ends by encoding the figures once, and
 * readers copy that text without taking the mutex.
 */
#include "stages/monitor/stats.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "http/cpu_count.h"

namespace stages {
namespace {

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Splits at runs of blanks into at most N fields; returns how many.
template <std::size_t N>
std::size_t splitFields(std::string_view text, std::array<std::string_view, N>& out) {
  // Text beyond the Nth field is ignored, so callers size the array to the last field they need;
  // slots past the returned count stay empty.
  std::size_t count = 0;
  std::size_t i = 0;
  while (count < N) {
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i == text.size()) break;
    std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    out[count++] = text.substr(start, i - start);
  }
  return count;
}

// The whole text must be one number that fits T: "12kB", an empty field and an overflowing value
// all give nullopt.
template <class T>
std::optional<T> parseNumber(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> parseDouble(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string_view firstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

// "0100007F:0BB8" as the address bytes in the kernel's order followed by the port.
bool decodeAddress(std::string_view text, std::string& out) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view ip = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // Eight hex digits are one IPv4 address, 32 an IPv6 one. On a later failure out may already hold
  // some bytes, so callers drop the key.
  if ((ip.size() != 8 && ip.size() != 32) || port.empty() || port.size() > 4) return false;
  for (std::size_t i = 0; i < ip.size(); i += 2) {
    auto byte = parseNumber<unsigned>(ip.substr(i, 2), 16);
    if (!byte) return false;
    out.push_back(static_cast<char>(*byte));
  }
  auto portValue = parseNumber<unsigned>(port, 16);
  if (!portValue) return false;
  // The port goes high byte first: "0BB8" (3000) becomes 0B B8. SocketKey is filled in the same
  // byte order, so both sources tell sockets apart alike.
  out.push_back(static_cast<char>(*portValue >> 8));
  out.push_back(static_cast<char>(*portValue & 0xff));
  return true;
}

}  // namespace

std::optional<std::uint64_t> parseProcessCpuTicks(std::string_view stat) {
  // The command name may hold blanks and ")"; the kernel closes it with the last ")".
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields 3 to 42 follow the command name.
  std::array<std::string_view, 40> fields;
  std::size_t count = splitFields(stat.substr(close + 1), fields);
  auto field = [&](std::size_t number) -> std::optional<std::uint64_t> {
    // Fields are numbered from 1 and the first two lie before the split, so field 14 sits at index
    // 11 and field 42 at index 39.
    if (number - 3 >= count) return std::nullopt;
    return parseNumber<std::uint64_t>(fields[number - 3]);
  };
  auto user = field(14);
  auto system = field(15);
  if (!user || !system) return std::nullopt;
  // Fields 14 and 15 are required, while a line too short to have field 42 counts it as zero.
  return *user + *system + field(42).value_or(0);
}

std::optional<CpuSample> parseSystemCpuSample(std::string_view stat) {
  std::array<std::string_view, 11> fields;
  std::size_t count = splitFields(firstLine(stat), fields);
  // cpu user nice system idle [iowait irq softirq steal guest guest_nice]
  if (count < 5 || fields[0] != "cpu") return std::nullopt;
  std::array<std::uint64_t, 8> v{};
  // Stops after the eighth value: guest time is already contained in user and nice, and adding it
  // would count it twice. Columns absent from a short line stay zero.
  for (std::size_t i = 1; i < std::min<std::size_t>(count, 9); ++i) {
    auto value = parseNumber<std::uint64_t>(fields[i]);
    if (!value) return std::nullopt;
    v[i - 1] = *value;
  }
  CpuSample sample;
  // Everything but idle is busy, iowait included. "cpu 10 0 5 80 5" gives busy 20 and total 100.
  sample.busy = v[0] + v[1] + v[2] + v[4] + v[5] + v[6] + v[7];
  sample.total = sample.busy + v[3];
  return sample;
}

std::optional<std::uint64_t> parseStatmResidentPages(std::string_view statm) {
  std::array<std::string_view, 2> fields;
  if (splitFields(statm, fields) < 2) return std::nullopt;
  return parseNumber<std::uint64_t>(fields[1]);
}

std::optional<MemoryFigures> parseMeminfo(std::string_view meminfo) {
  std::optional<std::uint64_t> total;
  std::uint64_t free = 0, buffers = 0, cached = 0, reclaimable = 0;
  while (!meminfo.empty()) {
    std::string_view line = firstLine(meminfo);
    // The extra one drops the newline; the min covers a last line that has none, where removing
    // more than is left would be undefined.
    meminfo.remove_prefix(std::min(meminfo.size(), line.size() + 1));
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::array<std::string_view, 2> fields;
    if (splitFields(line.substr(colon + 1), fields) < 1) continue;
    auto value = parseNumber<std::uint64_t>(fields[0]);
    if (!value) continue;
    std::uint64_t bytes = *value * 1024;
    // Keys are compared whole, so "SwapCached" is not taken for "Cached".
    if (key == "MemTotal")
      total = bytes;
    else if (key == "MemFree")
      free = bytes;
    else if (key == "Buffers")
      buffers = bytes;
    else if (key == "Cached")
      cached = bytes;
    else if (key == "SReclaimable")
      reclaimable = bytes;
  }
  if (!total) return std::nullopt;
  std::uint64_t unused = free + buffers + cached + reclaimable;
  // The comparison keeps the unsigned subtraction from wrapping. With 1000 kB total and 200 free,
  // 50 buffers, 300 cached and 50 reclaimable, 400 kB are used, reported as 409600 bytes.
  return MemoryFigures{*total, unused >= *total ? 0 : *total - unused};
}

std::optional<double> parseLoadavg(std::string_view loadavg) {
  std::array<std::string_view, 1> fields;
  if (splitFields(loadavg, fields) < 1) return std::nullopt;
  // "nan" and "inf" parse as numbers but measure nothing: unreadable, like 1e400.
  std::optional<double> load = parseDouble(fields[0]);
  if (load && !std::isfinite(*load)) return std::nullopt;
  return load;
}

std::optional<std::uint64_t> parseSocketInode(std::string_view linkTarget) {
  constexpr std::string_view kPrefix = "socket:[";
  // "socket:[12345]" gives 12345; pipes, files and other descriptors give nullopt. The prefix ends
  // in "[", so a target passing both tests has at least nine characters and the length below can't
  // go negative.
  if (!linkTarget.starts_with(kPrefix) || !linkTarget.ends_with(']')) return std::nullopt;
  return parseNumber<std::uint64_t>(
      linkTarget.substr(kPrefix.size(), linkTarget.size() - kPrefix.size() - 1));
}

// Adds to out without clearing it, so several tables can share one set. A null inodes takes every
// entry; otherwise the list must be ascending for the binary search.
void collectTcpEntries(std::string_view table, const SortedInodes* inodes, TcpEntrySet& out) {
  std::size_t lineStart = table.find('\n');  // the first line is the heading
  std::string key;
  while (lineStart != std::string_view::npos && lineStart < table.size()) {
    std::size_t lineEnd = table.find('\n', lineStart + 1);
    std::string_view line =
        table.substr(lineStart + 1, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                      : lineEnd - lineStart - 1);
    // The newline ending this line is the start mark of the next; npos after an unterminated last
    // line ends the loop.
    lineStart = lineEnd;
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    std::array<std::string_view, 10> fields;
    if (splitFields(line, fields) < 10) continue;
    if (inodes != nullptr) {
      auto inode = parseNumber<std::uint64_t>(fields[9]);
      if (!inode || !std::binary_search(inodes->begin(), inodes->end(), *inode)) continue;
    }
    key.clear();
    if (!decodeAddress(fields[1], key) || !decodeAddress(fields[2], key)) continue;
    // The state is part of the key, so entries that agree in both endpoints and state, as
    // listeners sharing a port can, count once.
    key.append(fields[3]);
    out.insert(key);
  }
}

double processCpuPercent(std::uint64_t previousTicks, std::uint64_t ticks, double elapsedSeconds,
                         unsigned processors) {
  // Covers a clock that has not advanced and a counter that went back, where the unsigned
  // difference would wrap.
  if (elapsedSeconds <= 0 || ticks <= previousTicks) return 0;
  double usedSeconds = static_cast<double>(ticks - previousTicks) / kTicksPerSecond;
  // The share is of all processors together: 2 CPU seconds used in 1 second on 4 processors is 50
  // percent.
  return usedSeconds / elapsedSeconds * 100 / std::max(processors, 1u);
}

double systemCpuPercent(CpuSample previous, CpuSample current) {
  if (current.busy <= previous.busy) return 0;
  // Busy time rose but the total did not, so this avoids dividing by zero or by a wrapped
  // difference.
  if (current.total <= previous.total) return 100;
  double percent = static_cast<double>(current.busy - previous.busy) /
                   static_cast<double>(current.total - previous.total) * 100;
  // If the idle counter drops, busy can grow more than the total: 10 against 5 would be 200
  // percent.
  return std::clamp(percent, 0.0, 100.0);
}

std::string procRoot(const char* hostProc) {
  return hostProc != nullptr && *hostProc != '\0' ? std::string(hostProc) : std::string("/proc");
}

unsigned availableProcessors() { return static_cast<unsigned>(http::availableCpus()); }

// A figure added here lengthens a text that must still fit the fixed capacity json_ accepts.
void toJson(http::JsonWriter& writer, const MonitorFigures& figures) {
  writer.beginObject();
  writer.key("pid");
  writer.beginObject();
  writer.key("cpu");
  writer.number(figures.pidCpu);
  writer.key("ram");
  writer.unsignedInteger(figures.pidRam);
  writer.key("conns");
  writer.integer(figures.pidConns);
  writer.endObject();
  writer.key("os");
  writer.beginObject();
  writer.key("cpu");
  writer.number(figures.osCpu);
  writer.key("ram");
  writer.unsignedInteger(figures.osRam);
  writer.key("total_ram");
  writer.unsignedInteger(figures.osTotalRam);
  writer.key("load_avg");
  writer.number(figures.osLoadAvg);
  writer.key("conns");
  writer.integer(figures.osConns);
  writer.endObject();
  writer.endObject();
}

// askKernel_ reads root_ and pid_, so both must be declared before it in the class. Netlink
// describes this process's own network namespace, hence the test for the plain root and our own
// pid.
MonitorStats::MonitorStats(std::string root, int pid, unsigned processors)
    : root_(std::move(root)),
      pid_(pid),
      processors_(std::max(processors, 1u)),
      askKernel_(root_ == "/proc" && pid_ == getpid()) {
  // This first sample lets the first measure() already report system CPU.
  if (auto text = readText(root_ + "/stat")) previousSystem_ = parseSystemCpuSample(*text);
  // Gives copyJson() a valid document with the initial figures before any measurement.
  publishJson();
}

std::string MonitorStats::processPath(std::string_view name) const {
  std::string path = root_ + "/" + std::to_string(pid_) + "/";
  path.append(name);
  return path;
}

template <class Member, class Value>
void MonitorStats::publish(Member member, Value value) {
  // The lock covers one figure at a time, so a snapshot() during measure() can mix two rounds.
  std::lock_guard lock(figuresMutex_);
  figures_.*member = value;
}

// Call from one thread at a time: jsonScratch_ has no lock and json_ takes a single writer.
void MonitorStats::measure() {
  if (auto v = measureProcessCpu()) publish(&MonitorFigures::pidCpu, *v);
  if (auto v = measureSystemCpu()) publish(&MonitorFigures::osCpu, *v);
  if (auto v = measureProcessRam()) publish(&MonitorFigures::pidRam, *v);
  if (auto v = measureSystemMemory()) {
    publish(&MonitorFigures::osRam, v->used);
    publish(&MonitorFigures::osTotalRam, v->total);
  }
  if (auto v = measureLoadAvg()) publish(&MonitorFigures::osLoadAvg, *v);
  ConnectionCounts conns = measureConnections();
  if (conns.process) publish(&MonitorFigures::pidConns, *conns.process);
  if (conns.system) publish(&MonitorFigures::osConns, *conns.system);
  publishJson();
}

void MonitorStats::publishJson() {
  jsonScratch_.clear();
  http::JsonWriter writer(jsonScratch_);
  // snapshot() releases the mutex before the encoding starts.
  toJson(writer, snapshot());
  // Eight numbers always fit; a refused text would leave the previous figures.
  (void)json_.publish(jsonScratch_);
}

void MonitorStats::copyJson(std::string& out) const { json_.copyTo(out); }

MonitorFigures MonitorStats::snapshot() const {
  std::lock_guard lock(figuresMutex_);
  return figures_;
}

std::optional<double> MonitorStats::measureProcessCpu() {
  auto text = readText(processPath("stat"));
  if (!text) return std::nullopt;
  auto ticks = parseProcessCpuTicks(*text);
  if (!ticks) return std::nullopt;
  // A failed read returns before this point and leaves the old sample, so the next success
  // averages over the longer interval.
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(sampleMutex_);
  // The first call has nothing to compare with and reports 0 rather than nullopt.
  double percent = 0;
  if (previousTicks_) {
    std::chrono::duration<double> elapsed = now - previousTime_;
    percent = processCpuPercent(*previousTicks_, *ticks, elapsed.count(), processors_);
  }
  previousTicks_ = ticks;
  previousTime_ = now;
  return percent;
}

std::optional<double> MonitorStats::measureSystemCpu() {
  auto text = readText(root_ + "/stat");
  if (!text) return std::nullopt;
  auto sample = parseSystemCpuSample(*text);
  if (!sample) return std::nullopt;
  std::lock_guard lock(sampleMutex_);
  // The new sample is stored even when there is no previous one, so the following call can compute
  // a percentage.
  std::optional<CpuSample> previous = std::exchange(previousSystem_, sample);
  if (!previous) return std::nullopt;
  return systemCpuPercent(*previous, *sample);
}

std::optional<std::uint64_t> MonitorStats::measureProcessRam() const {
  auto text = readText(processPath("statm"));
  if (!text) return std::nullopt;
  auto pages = parseStatmResidentPages(*text);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (!pages || pageSize <= 0) return std::nullopt;
  return *pages * static_cast<std::uint64_t>(pageSize);
}

std::optional<MemoryFigures> MonitorStats::measureSystemMemory() const {
  auto text = readText(root_ + "/meminfo");
  if (!text) return std::nullopt;
  return parseMeminfo(*text);
}

std::optional<double> MonitorStats::measureLoadAvg() const {
  if (auto text = readText(root_ + "/loadavg")) {
    if (auto load = parseLoadavg(*text)) return load;
  }
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return std::nullopt;
  // sysinfo gives loads as fixed-point numbers with 16 fraction bits: 98304 is 1.5.
  return static_cast<double>(info.loads[0]) / 65536.0;
}

namespace {

// Distinct entries of dir/tcp and dir/tcp6; a missing tcp6 counts as empty.
std::optional<std::int64_t> countConnections(const std::string& dir,
                                             const SortedInodes* inodes) {
  auto tcp = readText(dir + "/tcp");
  // The IPv4 table is required: without it the count is unknown, not zero.
  if (!tcp) return std::nullopt;
  TcpEntrySet entries;
  collectTcpEntries(*tcp, inodes, entries);
  if (auto tcp6 = readText(dir + "/tcp6")) collectTcpEntries(*tcp6, inodes, entries);
  return static_cast<std::int64_t>(entries.size());
}

}  // namespace

std::optional<SortedInodes> MonitorStats::socketInodes() const {
  std::error_code ec;
  std::filesystem::directory_iterator fds(processPath("fd"), ec);
  if (ec) return std::nullopt;
  SortedInodes inodes;
  // The non-throwing increment: a descriptor may close while we look.
  for (; fds != std::filesystem::directory_iterator(); fds.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code linkError;
    std::filesystem::path target = std::filesystem::read_symlink(fds->path(), linkError);
    // A descriptor closed since the listing is skipped, and the others still count.
    if (linkError) continue;
    if (auto inode = parseSocketInode(target.native())) inodes.push_back(*inode);
  }
  // A failing increment turns the iterator into the end iterator, so the loop can finish with ec
  // set; a partial list must not pass as complete.
  if (ec) return std::nullopt;
  // Both counting paths look inodes up by binary search, which needs this order.
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

MonitorStats::ConnectionCounts MonitorStats::measureConnections() const {
  auto inodes = socketInodes();
  if (askKernel_) {
    if (auto sockets = dumpTcpSockets()) {
      // One dump serves both counts. If the descriptors can't be listed, only the process count is
      // left out.
      return {inodes ? std::optional(countTcpSockets(*sockets, &*inodes)) : std::nullopt,
              countTcpSockets(*sockets, nullptr)};
    }
  }
  // Where netlink is refused (or the root is another host's), the tables as text.
  ConnectionCounts counts{.process = std::nullopt, .system = countConnections(root_ + "/net", nullptr)};
  // A process without sockets is 0 at once, with no table read; an unreadable descriptor list
  // stays nullopt.
  if (inodes) counts.process = inodes->empty() ? 0 : countConnections(processPath("net"), &*inodes);
  return counts;
}

}  // namespace stages
