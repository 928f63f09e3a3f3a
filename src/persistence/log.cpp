/*
 * Builds the texts of the persistence log and passes each finished record to a sink, by default
 * standard output. statement picks the format for a failed or slow statement and stays silent
 * otherwise, while openFailed has a format of its own. Both end in record, which adds the time
 * stamp and line breaks, so the formats return only the message with its colour codes.
 */
#include "persistence/log.h"

#include <cstdio>
#include <ctime>

namespace persistence {
namespace {

std::string millis(std::chrono::nanoseconds elapsed) {
  char buf[64];
  // Nanoseconds become milliseconds with three decimals: 1234567 gives "1.235".
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(elapsed.count()) / 1e6);
  return buf;
}

std::string rowsText(std::optional<long long> rows) {
  return rows ? std::to_string(*rows) : std::string("-");
}

std::string localStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

Log::Log()
    : sink_([](std::string_view r) {
        std::fwrite(r.data(), 1, r.size(), stdout);
        // Flushed per record, so it shows at once even when standard output is a buffered pipe.
        std::fflush(stdout);
      }) {}

std::string Log::formatA(const Location& at, std::string_view error) {
  return "\x1b[35m" + at.text() + "\n\x1b[0m\x1b[31m[error] \x1b[0m" +
         "failed to initialize database, got error " + std::string(error);
}

std::string Log::formatB(const Location& at, std::string_view error,
                         std::chrono::nanoseconds elapsed, std::optional<long long> rows,
                         std::string_view sql) {
  return "\x1b[31;1m" + at.text() + " \x1b[35;1m" + std::string(error) + "\n\x1b[0m\x1b[33m[" +
         millis(elapsed) + "ms] \x1b[34;1m[rows:" + rowsText(rows) + "]\x1b[0m " + std::string(sql);
}

std::string Log::formatC(const Location& at, std::chrono::nanoseconds elapsed,
                         std::optional<long long> rows, std::string_view sql) {
  // The unit written after the number fits only while kSlowThreshold counts milliseconds.
  return "\x1b[32m" + at.text() + " \x1b[33mSLOW SQL >= " + std::to_string(kSlowThreshold.count()) +
         "ms\n\x1b[0m\x1b[31;1m[" + millis(elapsed) + "ms] \x1b[33m[rows:" + rowsText(rows) +
         "]\x1b[35m " + std::string(sql) + "\x1b[0m";
}

void Log::openFailed(const Location& at, std::string_view error) {
  record(formatA(at, error));
}

void Log::statement(const Location& at, std::chrono::nanoseconds elapsed,
                    std::optional<long long> rows, std::string_view sql, const std::string* error) {
  // An error takes precedence, so a statement both slow and failed is logged once, in format B.
  if (error != nullptr) {
    record(formatB(at, *error, elapsed, rows, sql));
  } else if (elapsed > kSlowThreshold) {
    record(formatC(at, elapsed, rows, sql));
  }
}

void Log::record(std::string_view message) {
  std::string line = "\r\n" + localStamp() + " ";
  line.append(message);
  line.push_back('\n');
  sink_(line);
}

}  // namespace persistence
