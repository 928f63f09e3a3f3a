/*
 * Cuts the given lines at line ends and writes piece after piece under the shared or the exclusive
 * side of one lock, stopping at the first failure.
 */
#include "stages/access_log/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace stages {

std::size_t wholeLinesPrefix(std::string_view lines, std::size_t limit) {
  if (lines.size() <= limit) return lines.size();
  // At limit 0, limit - 1 would wrap and search the whole text. With "ab\ncdef\n" and limit 5 the
  // search from index 4 finds the newline at 2, giving 3.
  std::size_t lastEnd = limit == 0 ? std::string_view::npos : lines.rfind('\n', limit - 1);
  if (lastEnd != std::string_view::npos) return lastEnd + 1;
  std::size_t firstEnd = lines.find('\n');
  return firstEnd == std::string_view::npos ? lines.size() : firstEnd + 1;
}

http::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return http::makeError(std::system_category().message(errno));
    if (n == 0) return http::makeError("short write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

http::Error LineWriter::write(std::string_view lines) {
  while (!lines.empty()) {
    std::string_view chunk = lines.substr(0, wholeLinesPrefix(lines, kWholeWriteBytes));
    lines.remove_prefix(chunk.size());
    http::Error failed;
    if (chunk.size() <= kWholeWriteBytes) {
      std::shared_lock hold(longLine_);
      failed = writeAll(fd_, chunk);
    } else {
      std::unique_lock hold(longLine_);
      failed = writeAll(fd_, chunk);
    }
    // Pieces before the failed one are already out, so repeating the whole call would write them
    // twice.
    if (failed) return failed;
  }
  return {};
}

}  // namespace stages
