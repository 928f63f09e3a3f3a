// One event loop per CPU, each with an epoll set of its own, and every
// connection owned by one loop from accept to close: the server pattern with
// nothing else, answering as the epoll responder does (responder/serve_turn.h).
// The first argument picks how new connections reach the loops:
//   --spread=reuseport  a SO_REUSEPORT listener per loop; the kernel picks one by the address hash
//   --spread=exclusive  one listener in every loop's set with EPOLLEXCLUSIVE; a woken loop accepts for itself
//   --spread=acceptor   one thread accepts and hands each connection to the loop with the fewest open
// Threads are named "loop N" and "acceptor", so that a driver can tell their CPU time apart.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "responder/responder_common.h"
#include "responder/serve_turn.h"

namespace {

constexpr int kEvents = 128;
// Accepts per wake-up, more than the listen backlog holds: a loop empties the
// queue at once. With 16 a loop took 16 per round of up to kEvents turns, and
// requests of a burst of 10,000 new connections waited 1.2-1.3 s (p99).
constexpr int kAcceptBatch = 8192;

enum class Spread { kReusePort, kExclusive, kAcceptor };

std::optional<Spread> ParseSpread(std::string_view arg) {
  if (arg == "--spread=reuseport") return Spread::kReusePort;
  if (arg == "--spread=exclusive") return Spread::kExclusive;
  if (arg == "--spread=acceptor") return Spread::kAcceptor;
  return std::nullopt;
}

// Connections handed from the acceptor to one loop. fds_ is guarded by mutex_;
// the eventfd wakes the loop, written only when the queue was empty, so a
// burst costs the loop one wake-up.
class Inbox {
 public:
  Inbox() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  bool ok() const { return wake_.get() >= 0; }
  int wakeFd() const { return wake_.get(); }

  void post(int fd) {
    bool wasEmpty;
    {
      std::lock_guard lock(mutex_);
      wasEmpty = fds_.empty();
      fds_.push_back(fd);
    }
    std::uint64_t one = 1;
    if (wasEmpty) (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Into out (emptied first) what was posted; the wake-up is read before the
  // queue is taken, so a post after the swap wakes the loop again.
  void take(std::vector<int>& out) {
    std::uint64_t count;
    (void)!::read(wake_.get(), &count, sizeof count);
    out.clear();
    std::lock_guard lock(mutex_);
    out.swap(fds_);
  }

 private:
  bench::Fd wake_;
  std::mutex mutex_;
  std::vector<int> fds_;
};

class Loop {
 public:
  // listener: this loop's accepting socket (-1 with an acceptor); inbox: where
  // the acceptor posts (nullptr without one).
  Loop(const std::string& answer, std::size_t fdLimit, int listener, Inbox* inbox)
      : answer_(answer), epoll_(::epoll_create1(EPOLL_CLOEXEC)), listener_(listener), inbox_(inbox),
        matched_(fdLimit) {}

  // Registers the listener or the inbox; false when the set cannot be made.
  bool init(bool exclusive) {
    if (epoll_.get() < 0) return false;
    if (inbox_ != nullptr) return watch(inbox_->wakeFd(), EPOLLIN);
    // Level-triggered: what a bounded batch leaves is reported again.
    return watch(listener_, EPOLLIN | (exclusive ? std::uint32_t{EPOLLEXCLUSIVE} : 0u));
  }

  // Open connections, read by the acceptor to pick the least loaded loop.
  int open() const { return open_.load(std::memory_order_relaxed); }
  // The acceptor counts a connection before posting it, so the next pick sees it.
  void counted() { open_.fetch_add(1, std::memory_order_relaxed); }

  void run() {
    epoll_event events[kEvents];
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events, kEvents, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_) {
          acceptBatch();
        } else if (inbox_ != nullptr && fd == inbox_->wakeFd()) {
          adoptHanded();
        } else if (!bench::ServeTurn(fd, matched_[static_cast<std::size_t>(fd)], answer_, out_)) {
          close(fd);
        }
      }
    }
  }

 private:
  bool watch(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // A connection of this loop from here on; false (and closed) when it cannot be watched.
  bool adopt(int fd) {
    if (static_cast<std::size_t>(fd) >= matched_.size() || !watch(fd, EPOLLIN | EPOLLET | EPOLLRDHUP)) {
      close(fd);
      return false;
    }
    matched_[static_cast<std::size_t>(fd)] = 0;
    return true;
  }

  void close(int fd) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    ::close(fd);  // leaves the set with its last descriptor
  }

  void acceptBatch() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: a pause, or the level-triggered listener would spin the loop.
        if (errno == EMFILE || errno == ENFILE) ::usleep(1000);
        return;
      }
      bench::SetNoDelay(fd);
      counted();
      adopt(fd);
    }
  }

  void adoptHanded() {
    inbox_->take(handed_);
    for (int fd : handed_) adopt(fd);
  }

  const std::string& answer_;
  bench::Fd epoll_;
  int listener_;
  Inbox* inbox_;
  std::atomic<int> open_{0};
  // By descriptor; only this loop touches the entries of its connections.
  std::vector<std::uint8_t> matched_;
  std::string out_;
  std::vector<int> handed_;
};

void Name(const char* name) { pthread_setname_np(pthread_self(), name); }

// The acceptor's thread: each connection to the loop with the fewest open; ties
// go round, so that an even load still spreads.
[[noreturn]] void AcceptFor(int listener, std::vector<std::unique_ptr<Loop>>& loops, std::vector<Inbox>& inboxes) {
  Name("acceptor");
  std::size_t next = 0;
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or a failed pending connection: pause, then go on.
      if (errno != EINTR) ::usleep(1000);
      continue;
    }
    bench::SetNoDelay(fd);
    std::size_t best = next;
    for (std::size_t k = 1; k < loops.size(); ++k) {
      std::size_t i = (next + k) % loops.size();
      if (loops[i]->open() < loops[best]->open()) best = i;
    }
    next = (best + 1) % loops.size();
    loops[best]->counted();
    inboxes[best].post(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Spread> spread = argc > 1 ? ParseSpread(argv[1]) : std::nullopt;
  if (!spread) {
    std::fprintf(stderr, "usage: %s --spread=reuseport|exclusive|acceptor PORT ANSWER_FILE [LOOPS]\n", argv[0]);
    return 2;
  }
  std::vector<char*> rest{argv[0]};
  rest.insert(rest.end(), argv + 2, argv + argc);
  bench::Options options;
  if (!bench::ParseOptions(static_cast<int>(rest.size()), rest.data(), options)) return 2;

  auto loopCount = static_cast<std::size_t>(options.workers);
  std::vector<std::unique_ptr<bench::Fd>> listeners;
  std::vector<Inbox> inboxes(*spread == Spread::kAcceptor ? loopCount : 0);
  std::vector<std::unique_ptr<Loop>> loops;
  for (std::size_t i = 0; i < loopCount; ++i) {
    // Every SO_REUSEPORT listener is there before the first connection can arrive.
    if (listeners.empty() || *spread == Spread::kReusePort) {
      int flags = *spread == Spread::kAcceptor ? 0 : SOCK_NONBLOCK;
      listeners.push_back(std::make_unique<bench::Fd>(
          bench::ListenLoopback(options.port, flags, *spread == Spread::kReusePort)));
      if (listeners.back()->get() < 0) {
        std::perror("listen");
        return 1;
      }
    }
    bool acceptor = *spread == Spread::kAcceptor;
    if (acceptor && !inboxes[i].ok()) {
      std::perror("eventfd");
      return 1;
    }
    loops.push_back(std::make_unique<Loop>(options.answer, options.maxFds, acceptor ? -1 : listeners.back()->get(),
                                           acceptor ? &inboxes[i] : nullptr));
    if (!loops.back()->init(*spread == Spread::kExclusive)) {
      std::perror("epoll");
      return 1;
    }
  }
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < loopCount; ++i) {
    threads.emplace_back([&loop = *loops[i], i] {
      std::string name = "loop " + std::to_string(i);
      Name(name.c_str());
      loop.run();
    });
  }
  if (*spread == Spread::kAcceptor) AcceptFor(listeners.front()->get(), loops, inboxes);
}
