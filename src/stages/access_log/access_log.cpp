#include "stages/access_log/access_log.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include "http/app.h"
#include "http/banner.h"
#include "http/hex.h"
#include "http/line_sink.h"
#include "http/profiled_mutex.h"
#include "http/threads.h"
#include "stages/access_log/duration_format.h"
#include "stages/access_log/line_writer.h"

namespace stages {
namespace {

constexpr std::size_t kClockLength = 8;
constexpr std::size_t kLatencyWidth = 13;
constexpr std::string_view kSeparator = " | ";

std::uint64_t packClock(std::chrono::system_clock::time_point time) {
  std::string text = clockText(time);
  std::uint64_t packed = 0;
  std::memcpy(&packed, text.data(), kClockLength);
  return packed;
}

std::string_view statusColor(int status) {
  if (status >= 200 && status < 300) return http::colors::kGreen;
  if (status >= 300 && status < 400) return http::colors::kBlue;
  if (status >= 400 && status < 500) return http::colors::kYellow;
  return http::colors::kRed;
}

std::string_view methodColor(std::string_view method) {
  if (method == "GET") return http::colors::kCyan;
  if (method == "POST") return http::colors::kGreen;
  if (method == "PUT") return http::colors::kYellow;
  if (method == "DELETE") return http::colors::kRed;
  if (method == "PATCH") return http::colors::kWhite;
  if (method == "HEAD") return http::colors::kMagenta;
  if (method == "OPTIONS") return http::colors::kBlue;
  return http::colors::kReset;
}

// A reader of the output that went away must show as a failed write (EPIPE),
// not end the process: SIGPIPE stays blocked on every thread that writes lines.
void blockSigpipeOnThisThread() {
  thread_local const bool blocked = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  }();
  (void)blocked;
}

const char* cString(const std::optional<std::string>& value) {
  return value ? value->c_str() : nullptr;
}

// State shared by every request through one access-log stage.
class AccessLogState final : public http::LineSink {
 public:
  explicit AccessLogState(AccessLogSettings config) : config_(std::move(config)) {
    colors_ = config_.colors ? *config_.colors
                             : http::colorWanted(isatty(config_.fd) == 1, cString(config_.term),
                                                 cString(config_.noColor));
    refreshClock();
  }

  const AccessLogSettings& config() const { return config_; }
  bool colors() const { return colors_; }

  void refreshClock() { clock_.store(packClock(config_.wallClock()), std::memory_order_relaxed); }
  // The clock text as one word, so a reader never sees half an update; read
  // afresh when no clock thread could be started.
  std::uint64_t clock() const {
    if (unrefreshed_.load(std::memory_order_relaxed)) return packClock(config_.wallClock());
    return clock_.load(std::memory_order_relaxed);
  }
  void clockNotRefreshed() { unrefreshed_.store(true); }

  // The configured handler, else that of the application the request belongs to.
  const http::ErrorHandler& errorHandler(const http::RequestContext& ctx) const {
    return config_.errorHandler ? config_.errorHandler : ctx.errorHandler();
  }

  // Returns once the line is out, or, on a server loop, once the line is kept
  // in the loop's round, which writes it before the answer is sent.
  // Failures fall back as documented, once per write.
  void write(std::string_view line) {
    if (http::LineKeeper* keeper = http::LineKeeper::current()) {
      keeper->keep(*this, line);
      return;
    }
    writeLines(line);
  }

  void writeLines(std::string_view lines) override {
    blockSigpipeOnThisThread();
    http::Error failed = output_.write(lines);
    if (!failed) {
      if (failing_.load(std::memory_order_relaxed)) reportRecovered();
      return;
    }
    std::string report = failed.text() + "\n";
    if (http::Error second = output_.write(report)) reportLost(lines, second);
  }

 private:
  AccessLogSettings config_;
  bool colors_ = false;
  std::atomic<std::uint64_t> clock_{0};
  std::atomic<bool> unrefreshed_{false};  // set once, when the clock thread could not start
  // Each caller writes its own lines; they never interleave.
  LineWriter output_{config_.fd};

  // Lost lines since the last report, and when that was; guarded by
  // reportLock_, which only failing writes take. failing_ is also read
  // without it, so a working output costs no lock.
  http::Mutex reportLock_;
  std::atomic<bool> failing_{false};
  std::uint64_t lost_ = 0;
  std::chrono::steady_clock::time_point lastReport_;

  // A full disk or a gone reader fails every line: standard error gets one
  // line at the start and then one per interval, so that it (and a journal's
  // rate limit behind it) keeps room for the lines that matter.
  void reportLost(std::string_view lines, const http::Error& failure) {
    std::lock_guard hold(reportLock_);
    lost_ += static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
    auto now = config_.monotonic();
    bool failing = failing_.load(std::memory_order_relaxed);
    if (failing && now - lastReport_ < config_.reportInterval) return;
    std::string line = "Failed to write to log, " + failure.text();
    if (failing) line += " (" + std::to_string(lost_) + " lines lost since the last report)";
    (void)writeAll(config_.errorFd, line + "\n");
    failing_.store(true, std::memory_order_relaxed);
    lost_ = 0;
    lastReport_ = now;
  }

  void reportRecovered() {
    std::lock_guard hold(reportLock_);
    if (!failing_.load(std::memory_order_relaxed)) return;
    std::string line =
        "Writing to log works again (" + std::to_string(lost_) + " lines lost since the last report)\n";
    (void)writeAll(config_.errorFd, line);
    failing_.store(false, std::memory_order_relaxed);
    lost_ = 0;
  }
};

void startClock(const std::shared_ptr<AccessLogState>& state) {
  std::weak_ptr<AccessLogState> weak = state;
  std::chrono::milliseconds interval = state->config().clockInterval;
  http::Error failed = http::spawnDetached("access-clock", [weak, interval] {
    for (;;) {
      http::sleepFor(interval);
      std::shared_ptr<AccessLogState> alive = weak.lock();
      if (!alive) return;
      alive->refreshClock();
    }
  });
  if (failed) state->clockNotRefreshed();
}

void appendStatus(std::string& line, int status) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  std::size_t size = static_cast<std::size_t>(end - digits);
  if (size < 3) line.append(3 - size, ' ');
  line.append(digits, size);
}

void appendLatency(std::string& line, std::chrono::nanoseconds latency) {
  std::size_t start = line.size();
  appendDuration(line, latency);
  std::size_t width = utf8Length(std::string_view(line).substr(start));
  if (width < kLatencyWidth) line.insert(start, kLatencyWidth - width, ' ');
}

bool isControl(unsigned char u) {
  return u < 0x20 || u == 0x7F;
}

// Whether appendEscapedUnsafe would change text: the common path of plain
// ASCII costs one scan and no copy.
bool needsEscaping(std::string_view text, bool controls) {
  return std::any_of(text.begin(), text.end(), [controls](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (controls && isControl(u));
  });
}

// Rewrites line's bytes from start on as appendEscapedUnsafe writes them.
void escapeUnsafeFrom(std::string& line, std::size_t start, bool controls) {
  if (!needsEscaping(std::string_view(line).substr(start), controls)) return;
  std::string raw(line, start);
  line.resize(start);
  appendEscapedUnsafe(raw, line, controls);
}

void appendClientText(std::string_view text, std::string& line, bool controls) {
  if (needsEscaping(text, controls)) {
    appendEscapedUnsafe(text, line, controls);
  } else {
    line.append(text);
  }
}

// The length of the well-formed UTF-8 sequence (RFC 3629 section 4) that text
// starts with, and its code point; 0 when it starts with none.
std::size_t utf8Sequence(std::string_view text, char32_t& point) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = at(0);
  std::size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
  if (length == 0 || text.size() < length) return 0;
  // The second byte's range excludes overlong forms, surrogates and points above U+10FFFF.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (at(1) < low || at(1) > high) return 0;
  point = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
    point = point << 6 | (at(i) & 0x3F);
  }
  return length;
}

// Code points that terminals act on (C1), that line readers count as line
// breaks, or that reorder what the line shows.
bool unsafePoint(char32_t point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
         (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

void appendEscapedByte(unsigned char u, std::string& out) {
  out.append("\\x");
  http::appendHexByte(out, u);
}

struct LineFields {
  std::uint64_t clock;
  int status;
  std::chrono::nanoseconds latency;
  std::string_view ip;
  std::string_view method;
  std::string_view path;
  const http::Error& error;
};

// How buildLine writes: colours reach the output (client fields escaped), or
// they do not; then the sequences either go in for the filter to take out
// again, or are left out, which gives the same bytes while the client fields
// carry no escape character.
enum class LineMode { kColors, kFiltered, kPlain };

bool hasEscape(std::string_view text) {
  return text.find('\x1b') != std::string_view::npos;
}

// Fills line; false when kPlain cannot give the filtered bytes (an escape
// character in the path or the error text).
bool buildLine(const LineFields& f, LineMode mode, std::string& line) {
  bool colors = mode == LineMode::kColors;
  bool plain = mode == LineMode::kPlain;
  auto color = [plain](std::string_view sequence) { return plain ? std::string_view() : sequence; };
  line.clear();
  char clock[kClockLength];
  std::memcpy(clock, &f.clock, kClockLength);
  line.append(clock, kClockLength).append(kSeparator);
  line.append(color(statusColor(f.status)));
  appendStatus(line, f.status);
  line.append(color(http::colors::kReset)).append(kSeparator);
  appendLatency(line, f.latency);
  line.append(kSeparator).append(f.ip).append(kSeparator);
  line.append(color(methodColor(f.method))).append(f.method).append(color(http::colors::kReset));
  line.append(kSeparator);
  if (plain && hasEscape(f.path)) return false;
  appendClientText(f.path, line, colors);
  line.append(kSeparator);
  if (!f.error) {
    line.push_back('-');
  } else {
    line.append(color(http::colors::kRed));
    std::size_t start = line.size();
    // Straight into the line: the common text without controls costs no copy.
    f.error.appendText(line);
    if (plain && hasEscape(std::string_view(line).substr(start))) return false;
    escapeUnsafeFrom(line, start, colors);
    line.append(color(http::colors::kReset));
  }
  line.push_back('\n');
  return true;
}

}  // namespace

std::string clockText(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour % 100, local.tm_min % 100,
                local.tm_sec % 100);
  return std::string(text, kClockLength);
}

void stripEscapes(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t esc = text.find('\x1b', i);
    out.append(text.substr(i, esc - i));
    if (esc == std::string_view::npos) return;
    i = esc + 1;
    if (i < text.size() && text[i] == '[') {
      for (++i; i < text.size(); ++i) {
        char c = text[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '@') break;
      }
    }
    ++i;  // the final byte of the sequence, or the one byte after a lone ESC
  }
}

void appendEscapedUnsafe(std::string_view text, std::string& out, bool controls) {
  for (std::size_t i = 0; i < text.size();) {
    auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x80) {
      if (controls && isControl(u)) {
        appendEscapedByte(u, out);
      } else {
        out.push_back(text[i]);
      }
      ++i;
      continue;
    }
    char32_t point = 0;
    std::size_t length = utf8Sequence(text.substr(i), point);
    if (length != 0 && !unsafePoint(point)) {
      out.append(text.substr(i, length));
    } else {
      // An invalid sequence is escaped a byte at a time, so the next valid one stays whole.
      for (std::size_t end = i + (length == 0 ? 1 : length); i < end; ++i) {
        appendEscapedByte(static_cast<unsigned char>(text[i]), out);
      }
      continue;
    }
    i += length;
  }
}

http::RequestHandler accessLog(const AccessLogSettings& settings) {
  auto state = std::make_shared<AccessLogState>(settings);
  startClock(state);
  return [state](http::RequestContext& ctx) -> http::Task {
    const http::ErrorHandler& handler = state->errorHandler(ctx);
    std::uint64_t clock = state->clock();
    auto start = state->config().monotonic();
    http::Error result = co_await ctx.next();
    if (result) {
      if (handler(ctx, result)) {
        ctx.setStatus(500);
        if (ctx.body().empty()) ctx.body().assign("Internal Server Error");
      }
    }
    auto latency = state->config().monotonic() - start;
    // Per worker and reused: steady-state lines allocate nothing.
    thread_local std::string line;
    thread_local std::string filtered;
    // A status never set reads as 200, as the writer sends it.
    int status = ctx.status() == 0 ? 200 : ctx.status();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(latency);
    LineFields fields{clock, status, nanos, ctx.remoteIp(), ctx.method(), ctx.path(), result};
    if (state->colors()) {
      buildLine(fields, LineMode::kColors, line);
      state->write(line);
    } else if (buildLine(fields, LineMode::kPlain, line)) {
      state->write(line);
    } else {
      buildLine(fields, LineMode::kFiltered, line);
      filtered.clear();
      stripEscapes(line, filtered);
      state->write(filtered);
    }
    co_return http::Error{};
  };
}

}  // namespace stages
