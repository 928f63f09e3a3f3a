// A connection's output over a real socket whose peer reads when told: what
// the socket does not take waits and goes out later in order (also across
// the compaction of what was sent), back-pressure is reported above the
// pending limit, the time of the last progress moves only when the socket
// takes bytes, and a peer that is gone fails the flush.
#include "http/server/socket_output.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using http::server::SocketOutput;
using Sent = SocketOutput::Sent;

enum class Do {
  kAppend,         // bytes more
  kFlush,          // at `at`, expecting sent
  kFlushAll,       // flush and let the peer read until all is sent
  kPeerReads,      // everything there
  kPeerCloses,
};

struct Step {
  Do what;
  std::size_t bytes = 0;
  Sent sent = Sent::kAll;
  std::int64_t at = 0;
  std::int64_t progress = -1;  // lastProgress() after the step; -1 not checked
  int backlogged = -1;         // backlogged() after the step; -1 not checked
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

constexpr std::size_t kLarge = 1 << 20;  // well beyond what the socket takes at once

class SocketPair {
 public:
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    int small = 32768;  // the kernel doubles it
    ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~SocketPair() {
    ::close(fds_[0]);
    closePeer();
  }
  int writer() const { return fds_[0]; }
  // What the peer has been sent, read without waiting.
  std::string drain() {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Bytes sent to the peer that it has not read yet.
  std::size_t queued() const {
    int n = 0;
    ::ioctl(fds_[1], FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }
  void closePeer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

const Case kCases[] = {
    {"nothing pending", {{Do::kFlush, 0, Sent::kAll, 5, 0}}},
    {"a small answer goes out whole",
     {{Do::kAppend, 100}, {Do::kFlush, 0, Sent::kAll, 5, 5, 0}}},
    {"what the socket does not take waits, and its time stays until the socket takes more",
     {{Do::kAppend, kLarge, Sent::kAll, 0, -1, 1},
      {Do::kFlush, 0, Sent::kPartly, 5, 5, 1},
      {Do::kFlush, 0, Sent::kPartly, 7, 5, 1},
      {Do::kPeerReads},
      {Do::kFlush, 0, Sent::kPartly, 9, 9},
      {Do::kFlushAll, 0, Sent::kAll, 11, -1, 0}}},
    {"answers appended while others wait go out after them, across compaction",
     {{Do::kAppend, kLarge},
      {Do::kFlush, 0, Sent::kPartly, 1},
      {Do::kPeerReads},
      {Do::kFlush, 0, Sent::kPartly, 2},
      {Do::kPeerReads},
      {Do::kFlush, 0, Sent::kPartly, 3},
      {Do::kAppend, 300000},
      {Do::kPeerReads},
      {Do::kFlush, 0, Sent::kPartly, 4},
      {Do::kAppend, 70000},
      {Do::kFlushAll, 0, Sent::kAll, 5, -1, 0},
      {Do::kAppend, 10},
      {Do::kFlush, 0, Sent::kAll, 6, 6, 0}}},
    {"a peer that is gone fails the flush",
     {{Do::kPeerCloses}, {Do::kAppend, 100}, {Do::kFlush, 0, Sent::kFailed, 5}}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SocketOutputCases : public testing::TestWithParam<Case> {};

TEST_P(SocketOutputCases, SendsInOrderAndKeepsWhatTheSocketDoesNotTake) {
  SocketPair pair;
  SocketOutput output;
  std::string appended, received;
  bool failed = false;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& s = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.what) {
      case Do::kAppend: {
        // Each byte tells its place: a byte lost, repeated or moved shows.
        std::string bytes;
        for (std::size_t j = 0; j < s.bytes; ++j) bytes += static_cast<char>((appended.size() + j) % 251);
        output.append(bytes);
        appended += bytes;
        break;
      }
      case Do::kFlush:
        EXPECT_EQ(output.flush(pair.writer(), s.at), s.sent);
        failed = failed || s.sent == Sent::kFailed;
        break;
      case Do::kFlushAll: {
        Sent sent = Sent::kPartly;
        for (int rounds = 0; rounds < 1000 && sent == Sent::kPartly; ++rounds) {
          sent = output.flush(pair.writer(), s.at);
          received += pair.drain();
        }
        EXPECT_EQ(sent, s.sent);
        break;
      }
      case Do::kPeerReads: received += pair.drain(); break;
      case Do::kPeerCloses: pair.closePeer(); break;
    }
    if (s.progress >= 0) {
      EXPECT_EQ(output.lastProgress(), s.progress);
    }
    if (s.backlogged >= 0) {
      EXPECT_EQ(output.backlogged(), s.backlogged == 1);
    }
    if (failed) return;
    // What the socket took is at the peer at once: the rest is pending.
    EXPECT_EQ(output.pending(), appended.size() - received.size() - pair.queued());
  }
  received += pair.drain();
  EXPECT_TRUE(received == appended) << "the peer got " << received.size() << " of " << appended.size();
}

INSTANTIATE_TEST_SUITE_P(SocketOutput, SocketOutputCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

}  // namespace
