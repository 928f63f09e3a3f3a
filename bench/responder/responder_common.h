// What the minimal responders share: the listening socket, the fixed answer
// and the counting of request heads. They measure the cost of the system calls
// alone, so they parse nothing: every request head (ended by an empty line) gets
// the same answer bytes, taken from a real answer of the service.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Follows the bytes of a connection across reads and counts the ends of request
// heads ("\r\n\r\n"); one byte of state per connection.
inline int CountHeadEnds(std::uint8_t& matched, const char* data, std::size_t size) {
  static constexpr char kEnd[] = "\r\n\r\n";
  int ends = 0;
  for (std::size_t i = 0; i < size; ++i) {
    char ch = data[i];
    matched = ch == kEnd[matched] ? matched + 1 : (ch == '\r' ? 1 : 0);
    if (matched == 4) {
      ++ends;
      matched = 0;
    }
  }
  return ends;
}

// The whole file, or an empty string when it cannot be read.
inline std::string ReadFile(const char* path) {
  std::string out;
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A listening socket on 127.0.0.1:port, or -1. flags go to socket() (SOCK_NONBLOCK);
// with reusePort several such sockets share the port and the kernel spreads the
// connections over them.
inline int ListenLoopback(int port, int flags = 0, bool reusePort = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// As the service: one worker per CPU this process may run on.
inline int CpusAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return 1;
}

// Command line: PORT ANSWER_FILE [WORKERS], and the descriptor limit that sizes
// the per-descriptor tables.
struct Options {
  int port = 0;
  std::string answer;
  int workers = 0;
  std::size_t maxFds = 0;
};

// False (after a message) when the command line is unusable.

inline bool ParseOptions(int argc, char** argv, Options& out) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT ANSWER_FILE [WORKERS]\n", argv[0]);
    return false;
  }
  out.port = std::atoi(argv[1]);
  out.answer = ReadFile(argv[2]);
  out.workers = argc > 3 ? std::atoi(argv[3]) : CpusAvailable();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  out.maxFds = files.rlim_cur;
  if (out.port <= 0 || out.answer.empty() || out.workers <= 0) {
    std::fprintf(stderr, "%s: need a port, a non-empty answer file and a positive worker count\n", argv[0]);
    return false;
  }
  return true;
}

}  // namespace bench
