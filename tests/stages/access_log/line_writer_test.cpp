// ctest-labels: concurrency
#include "stages/access_log/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// With a limit of 5, a, b and c on lines of their own give 4: two lines take 4 bytes and the third
// would need 6. A first line over the limit is returned whole, and text without a line feed counts
// as one line.
TEST(LineWriter, AWriteTakesTheWholeLinesThatFitElseTheFirstLineAlone) {
  struct Case {
    std::string_view lines;
    std::size_t limit;
    std::size_t prefix;
  };
  const Case cases[] = {
      {"", 4, 0},
      {"a\n", 4, 2},
      {"ab\ncd\n", 4, 3},
      {"a\nb\nc\n", 5, 4},
      {"abcdef\ng\n", 4, 7},  // longer than the limit: alone, whole
      {"abcdef", 4, 6},
      {"abc\n", 4, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stages::wholeLinesPrefix(c.lines, c.limit), c.prefix) << c.lines << " / " << c.limit;
  }
}

TEST(LineWriter, AFailedWriteSaysWhy) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  stages::LineWriter writer(fd);
  http::Error failed = writer.write("a line\n");
  close(fd);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.text(), "No space left on device");
}

// Threads writing short lines and lines longer than a pipe keeps whole, at
// once, into one pipe: every line arrives whole.
TEST(LineWriter, LinesOfManyThreadsNeverInterleaveOnAPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  // The reader has to run alongside the writers: a pipe holds a limited amount, and once it is
  // full they would block for good.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 8;
  constexpr int kBatches = 200;
  {
    stages::LineWriter writer(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&writer, t] {
        for (int b = 0; b < kBatches; ++b) {
          std::string batch;
          for (int line = 0; line < 3; ++line) {
            // Mixes long and short lines within a batch: b = 5 gives 40 and 137 characters, then a
            // long line, as 5 + 2 is divisible by 7.
            std::size_t length = (b + line) % 7 == 0 ? 3 * stages::kWholeWriteBytes : 40 + 97 * line;
            batch += std::to_string(t) + ":" + std::to_string(b) + ":" + std::to_string(line) + ":" +
                     std::string(length, static_cast<char>('a' + t)) + "\n";
          }
          ASSERT_FALSE(writer.write(batch));
        }
      });
    }
    for (std::thread& w : writers) w.join();
  }
  // The reader sees the end of the pipe only when this end is closed, so closing comes after the
  // writers are joined and before the reader is.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::istringstream lines(received);
  std::map<int, int> perThread;
  for (std::string line; std::getline(lines, line);) {
    int t = line[0] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    std::string payload = line.substr(line.rfind(':') + 1);
    // The payload is one letter per thread, so a foreign piece inside a line is noticed.
    ASSERT_EQ(payload.find_first_not_of(static_cast<char>('a' + t)), std::string::npos) << line.substr(0, 80);
    ++perThread[t];
  }
  // 200 batches of 3 lines: 600 per thread, none lost or split.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kBatches * 3);
}

}  // namespace
