// The service's socket pattern with nothing else: one thread accepts, workers
// share one edge-triggered epoll set (no more of them in it than there are
// connections outside a turn), claim up to 16 ready connections at a time,
// read what is there, answer every complete request head with the fixed bytes
// and let the connection go. No parsing, no chain, no log: the floor
// under the service's CPU per request.
#include <sys/epoll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "responder/followers.h"
#include "responder/responder_common.h"
#include "responder/serve_turn.h"

namespace {

constexpr int kBatch = 16;

// Per descriptor, who holds it: an event of a held one leaves kAgain, and its
// holder has epoll look again before it lets go.
enum Claim : std::uint8_t { kIdle, kHeld, kAgain };

bool Take(std::atomic<std::uint8_t>& claim) {
  std::uint8_t s = claim.load();
  while (s != kAgain) {
    if (claim.compare_exchange_weak(s, s == kIdle ? kHeld : kAgain)) return s == kIdle;
  }
  return false;
}

bool Control(int epoll, int fd, int op) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET | EPOLLRDHUP;
  ev.data.fd = fd;
  return epoll_ctl(epoll, op, fd, &ev) == 0;
}

void Release(int epoll, int fd, std::atomic<std::uint8_t>& claim) {
  for (std::uint8_t held = kHeld; !claim.compare_exchange_strong(held, kIdle); held = kHeld) {
    claim.store(kHeld);
    if (!Control(epoll, fd, EPOLL_CTL_MOD)) return;
  }
}

struct Descriptors {
  std::vector<std::uint8_t> matched;  // touched only by the holder
  std::vector<std::atomic<std::uint8_t>> claims;
  explicit Descriptors(std::size_t n) : matched(n), claims(n) {}
};

// The service's rule for idle workers: no more in epoll_wait than there are
// connections outside a turn; the rest wait beside the set until asked.
struct Pool {
  std::atomic<int> polling{0};
  std::atomic<int> connections{0};
  std::atomic<int> busy{0};
  http::Followers followers;

  bool Surplus() const {
    int pollers = polling.load();
    int conns = connections.load(std::memory_order_relaxed);
    return pollers > 0 && http::Followers::shortfall(pollers, conns, busy.load()) <= 0;
  }
  void AskForPoller() {
    if (polling.load() == 0) followers.wakeOne();
  }
};

void WorkerLoop(int epoll, const std::string& answer, Descriptors& fds, Pool& pool) {
  epoll_event events[kBatch];
  std::string out;
  for (;;) {
    if (pool.Surplus()) pool.followers.wait(std::chrono::hours(1), [&] { return pool.Surplus(); });
    pool.polling.fetch_add(1, std::memory_order_relaxed);
    int n = epoll_wait(epoll, events, kBatch, -1);
    int stillPolling = pool.polling.fetch_sub(1) - 1;
    if (n > 0 && pool.followers.waiting() > 0) {
      pool.followers.wake(http::Followers::shortfall(stillPolling, pool.connections.load(std::memory_order_relaxed),
                                                     pool.busy.load() + n));
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      auto at = static_cast<std::size_t>(fd);
      if (!Take(fds.claims[at])) continue;
      pool.busy.fetch_add(1);
      bool keep = bench::ServeTurn(fd, fds.matched[at], answer, out);
      pool.busy.fetch_sub(1, std::memory_order_relaxed);
      if (keep) {
        Release(epoll, fd, fds.claims[at]);
      } else {
        pool.connections.fetch_sub(1, std::memory_order_relaxed);
        ::close(fd);  // stays held until the descriptor comes back from accept
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  if (!bench::ParseOptions(argc, argv, options)) return 2;
  Descriptors fds(options.maxFds);
  bench::Fd listener(bench::ListenLoopback(options.port));
  bench::Fd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (listener.get() < 0 || epoll.get() < 0) {
    std::perror("listen");
    return 1;
  }
  Pool pool;
  std::vector<std::jthread> workers;
  for (int i = 0; i < options.workers; ++i) {
    workers.emplace_back(WorkerLoop, epoll.get(), std::cref(options.answer), std::ref(fds), std::ref(pool));
  }
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or a failed pending connection: pause, then go on.
      if (errno != EINTR) ::usleep(1000);
      continue;
    }
    auto at = static_cast<std::size_t>(fd);
    if (at >= fds.matched.size()) {
      ::close(fd);
      continue;
    }
    bench::SetNoDelay(fd);
    fds.matched[at] = 0;
    fds.claims[at].store(kHeld);
    pool.connections.fetch_add(1, std::memory_order_relaxed);
    if (Control(epoll.get(), fd, EPOLL_CTL_ADD)) {
      Release(epoll.get(), fd, fds.claims[at]);
      pool.AskForPoller();
    } else {
      pool.connections.fetch_sub(1, std::memory_order_relaxed);
      ::close(fd);
    }
  }
}
