/*
 * Checks how log lines and HTTP answers are kept back and later let out together. Lines and
 * answers go in without the mutex held; the methods ending in Locked are called with it held.
 * Release writes the lines to their sinks and fills a vector with the answers, while a hand-off
 * moves both into one object and leaves the writing to the caller. The last test covers the
 * per-thread current pointer.
 */
#include "http/ordered_output.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One entry per writeLines call, so a test can tell lines joined into one write from lines written
// separately.
struct Sink final : http::LineSink {
  std::vector<std::string> writes;
  void writeLines(std::string_view lines) override { writes.emplace_back(lines); }
};

// The number serves purely as an identity to compare; the resulting pointer must not be
// dereferenced.
http::OpenConnection* fakeConnection(int n) { return reinterpret_cast<http::OpenConnection*>(std::uintptr_t(n)); }

TEST(OrderedOutput, KeepsLinesUntilReleasedAndWritesThemOncePerSink) {
  http::Mutex lock;
  http::OrderedOutput output(lock);
  Sink a, b;
  output.keepLine(a, "a1\n");
  output.keepLine(b, "b1\n");
  output.keepLine(a, "a2\n");
  EXPECT_TRUE(a.writes.empty());
  EXPECT_TRUE(b.writes.empty());
  std::vector<http::KeptAnswer> answers;
  // Starts at a nonzero value so that the later check for 0 proves releaseLocked sets the count
  // even without answers.
  std::size_t n = 7;
  {
    std::lock_guard<http::Mutex> hold(lock);
    EXPECT_FALSE(output.emptyLocked());
    output.releaseLocked(answers, n);
    EXPECT_TRUE(output.emptyLocked());
  }
  EXPECT_EQ(n, 0u);
  // Both lines for a arrive in one write, although a line for b was kept between them.
  EXPECT_EQ(a.writes, std::vector<std::string>{"a1\na2\n"});
  EXPECT_EQ(b.writes, std::vector<std::string>{"b1\n"});
  output.keepLine(a, "a3\n");
  std::lock_guard<http::Mutex> hold(lock);
  output.releaseLocked(answers, n);
  ASSERT_EQ(a.writes.size(), 2u);
  EXPECT_EQ(a.writes[1], "a3\n");
}

TEST(OrderedOutput, AnswersAreHandedOverOnlyWithTheirLinesWritten) {
  http::Mutex lock;
  http::OrderedOutput output(lock);
  Sink log;
  std::string bytes = "HTTP/1.1 200 OK\r\n\r\n";
  output.keepLine(log, "line 1\n");
  output.keepAnswer(fakeConnection(1), http::Outcome::kPark, bytes);
  // keepAnswer leaves the caller's string empty, ready to be filled with the next answer.
  EXPECT_TRUE(bytes.empty());
  bytes = "HTTP/1.1 404 Not Found\r\n\r\n";
  output.keepLine(log, "line 2\n");
  output.keepAnswer(fakeConnection(2), http::Outcome::kClose, bytes);
  EXPECT_TRUE(log.writes.empty());
  std::vector<http::KeptAnswer> answers;
  std::size_t n = 0;
  std::lock_guard<http::Mutex> hold(lock);
  output.releaseLocked(answers, n);
  EXPECT_EQ(log.writes, std::vector<std::string>{"line 1\nline 2\n"});
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(answers[0].connection, fakeConnection(1));
  EXPECT_EQ(answers[0].bytes, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(answers[1].outcome, http::Outcome::kClose);
  EXPECT_EQ(answers[1].bytes, "HTTP/1.1 404 Not Found\r\n\r\n");
  EXPECT_TRUE(output.emptyLocked());
}

struct Handed final : http::HandedAnswers {
  void linesWritten() override {}
};

TEST(OrderedOutput, HandsOffOneSinksLinesWithTheAnswersAndNothingElse) {
  http::Mutex lock;
  http::OrderedOutput output(lock);
  Sink log, other;
  Handed to;
  auto handOff = [&] {
    std::lock_guard<http::Mutex> hold(lock);
    return output.handOffLocked(to);
  };
  auto empty = [&] {
    std::lock_guard<http::Mutex> hold(lock);
    return output.emptyLocked();
  };
  std::string bytes = "answer 1";
  // Lines without an answer: nothing to hand.
  output.keepLine(log, "line 0\n");
  EXPECT_EQ(handOff(), nullptr);
  output.keepAnswer(fakeConnection(1), http::Outcome::kPark, bytes);
  output.keepLine(log, "line 1\n");
  EXPECT_EQ(handOff(), &log);
  EXPECT_TRUE(empty());
  EXPECT_EQ(to.lines, "line 0\nline 1\n");
  ASSERT_EQ(to.count, 1u);
  EXPECT_EQ(to.answers[0].connection, fakeConnection(1));
  EXPECT_EQ(to.answers[0].bytes, "answer 1");
  EXPECT_TRUE(log.writes.empty()) << "handing off writes nothing itself";
  // Lines for two sinks: released the usual way.
  bytes = "answer 2";
  output.keepLine(log, "a\n");
  output.keepLine(other, "b\n");
  output.keepAnswer(fakeConnection(2), http::Outcome::kClose, bytes);
  EXPECT_EQ(handOff(), nullptr);
  EXPECT_FALSE(empty());
  EXPECT_EQ(to.count, 1u) << "nothing moved";
}

TEST(OrderedOutput, BelongsToTheThreadThatInstalledIt) {
  http::Mutex lock;
  http::OrderedOutput output(lock);
  EXPECT_EQ(http::OrderedOutput::current(), nullptr);
  http::OrderedOutput::setCurrent(&output);
  EXPECT_EQ(http::OrderedOutput::current(), &output);
  // Starts non-null, so a null afterwards must have come from the other thread.
  http::OrderedOutput* seen = &output;
  std::thread([&] { seen = http::OrderedOutput::current(); }).join();
  EXPECT_EQ(seen, nullptr);
  // The output is a local, so the thread's pointer has to be cleared before it is destroyed.
  http::OrderedOutput::setCurrent(nullptr);
}

}  // namespace
