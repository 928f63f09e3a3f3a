// Whole lines to one descriptor from many threads at once, with no queue and
// no thread waiting for another's write: each caller (a loop, at its round's
// end) writes its own lines, cut at line ends into writes of at most
// kWholeWriteBytes. The kernel keeps such a write whole on a pipe (PIPE_BUF),
// and a file, a terminal or a local socket keep it whole too, so lines of
// different threads never interleave. A longer single line needs the
// descriptor to itself: it takes the exclusive side of a reader-writer lock
// whose shared side every short write takes, which costs the short writes one
// atomic step and never a wait unless a long line is being written.
//
// Shared state: the lock only; the descriptor belongs to the caller.
#pragma once

#include <limits.h>

#include <cstddef>
#include <string_view>

#include "http/errors.h"
#include "http/profiled_mutex.h"

namespace stages {

inline constexpr std::size_t kWholeWriteBytes = PIPE_BUF;

// The length of the first write of lines: as many whole lines as fit in
// limit bytes, else the first line alone (however long).
std::size_t wholeLinesPrefix(std::string_view lines, std::size_t limit);

// Writes every byte of data (retrying short writes and EINTR), or the
// system's reason.
http::Error writeAll(int fd, std::string_view data);

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // lines: whole lines. Returns once they are written, or the first failure.
  http::Error write(std::string_view lines);

 private:
  int fd_;
  http::SharedMutex longLine_;  // exclusive: a write above kWholeWriteBytes
};

}  // namespace stages
