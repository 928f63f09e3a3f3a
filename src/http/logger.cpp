/*
 * Builds each log record as a complete string on the calling thread and passes it to the stream in
 * one locked write.
 */
#include "http/logger.h"

#include <chrono>
#include <ctime>

namespace http {
namespace {

void appendValue(std::string& line, std::string_view value) {
  // An empty value is quoted so that its key is still followed by something visible. A backslash
  // alone does not cause quoting, but is doubled inside quotes.
  bool quote = value.empty() || value.find_first_of(" =\"\n\t") != std::string_view::npos;
  if (!quote) {
    line.append(value);
    return;
  }
  line.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') line.push_back('\\');
    if (c == '\n') {
      line.append("\\n");
      continue;
    }
    line.push_back(c);
  }
  line.push_back('"');
}

}  // namespace

void Logger::log(std::string_view level, std::string_view message,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> attributes) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string line = "time=";
  line.append(stamp).append(" level=").append(level).append(" msg=");
  appendValue(line, message);
  for (const auto& [key, value] : attributes) {
    line.append(" ").append(key).append("=");
    appendValue(line, value);
  }
  line.push_back('\n');
  // Taken only after formatting, so threads wait for each other's write and flush, not for each
  // other's string building.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace http
