// The persistence log on standard output: failed open (format A), failed
// statement (format B) and slow statement (format C), always coloured. Each record
// starts with CR LF and the local date and time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace persistence {

// The start-up step that issued a statement: "file:line".
struct Location {
  std::string file;
  unsigned line = 0;
  static Location of(const std::source_location& s) { return {s.file_name(), s.line()}; }
  std::string text() const { return file + ":" + std::to_string(line); }
};

inline constexpr std::chrono::milliseconds kSlowThreshold{200};

class Log {
 public:
  using Sink = std::function<void(std::string_view record)>;

  // Writes to standard output.
  Log();
  explicit Log(Sink sink) : sink_(std::move(sink)) {}

  // Format A: "failed to initialize database, got error <error>".
  void openFailed(const Location& at, std::string_view error);
  // Format B when error is set, format C when slower than the threshold, else nothing.
  // rows: nothing prints "-".
  void statement(const Location& at, std::chrono::nanoseconds elapsed,
                 std::optional<long long> rows, std::string_view sql, const std::string* error);

  // The message parts without the record's framing, for tests.
  static std::string formatA(const Location& at, std::string_view error);
  static std::string formatB(const Location& at, std::string_view error,
                             std::chrono::nanoseconds elapsed, std::optional<long long> rows,
                             std::string_view sql);
  static std::string formatC(const Location& at, std::chrono::nanoseconds elapsed,
                             std::optional<long long> rows, std::string_view sql);

 private:
  void record(std::string_view message);

  Sink sink_;
};

}  // namespace persistence
