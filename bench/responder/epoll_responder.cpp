// The service's socket pattern with nothing else: one thread accepts, workers
// share one epoll set of one-shot connections, take up to 16 ready ones at a
// time, read once, answer every complete request head with the fixed bytes and
// re-arm the connection. No parsing, no chain, no log: the floor under the
// service's CPU per request.
#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "responder/responder_common.h"

namespace {

constexpr int kBatch = 16;
constexpr int kSendWaitMs = 5000;

// Everything of the answers is sent, waiting for room at most kSendWaitMs each time.
bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (n < 0 && errno == EAGAIN && ::poll(&p, 1, kSendWaitMs) == 1) continue;
    return false;
  }
  return true;
}

// One turn of a ready connection; false when it is to be closed.
bool Serve(int fd, std::uint8_t& matched, const std::string& answer, std::string& out) {
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return n < 0 && errno == EAGAIN;
  int heads = bench::CountHeadEnds(matched, buf, static_cast<std::size_t>(n));
  if (heads == 1) return SendAll(fd, answer);
  out.clear();
  for (int i = 0; i < heads; ++i) out.append(answer);
  return SendAll(fd, out);
}

void Arm(int epoll, int fd, int op) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
  ev.data.fd = fd;
  if (epoll_ctl(epoll, op, fd, &ev) != 0) ::close(fd);
}

// matched: per descriptor, touched only by the thread that holds its one-shot turn.
void WorkerLoop(int epoll, const std::string& answer, std::vector<std::uint8_t>& matched) {
  epoll_event events[kBatch];
  std::string out;
  for (;;) {
    int n = epoll_wait(epoll, events, kBatch, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (Serve(fd, matched[static_cast<std::size_t>(fd)], answer, out)) {
        Arm(epoll, fd, EPOLL_CTL_MOD);
      } else {
        ::close(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  if (!bench::ParseOptions(argc, argv, options)) return 2;
  std::vector<std::uint8_t> matched(options.maxFds);
  bench::Fd listener(bench::ListenLoopback(options.port));
  bench::Fd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (listener.get() < 0 || epoll.get() < 0) {
    std::perror("listen");
    return 1;
  }
  std::vector<std::jthread> workers;
  for (int i = 0; i < options.workers; ++i) {
    workers.emplace_back(WorkerLoop, epoll.get(), std::cref(options.answer), std::ref(matched));
  }
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or a failed pending connection: pause, then go on.
      if (errno != EINTR) ::usleep(1000);
      continue;
    }
    if (static_cast<std::size_t>(fd) >= matched.size()) {
      ::close(fd);
      continue;
    }
    bench::SetNoDelay(fd);
    matched[static_cast<std::size_t>(fd)] = 0;
    Arm(epoll.get(), fd, EPOLL_CTL_ADD);
  }
}
