// The minimal responder on io_uring instead of epoll: what the kernel interface
// alone could save. Each worker owns a ring and keeps one accept pending on the
// shared listening socket; a connection always has exactly one operation in
// flight (receive, or send of its answers), and a worker hands the kernel all
// operations of a round of completions with one call.
#include <liburing.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "responder/responder_common.h"

namespace {

constexpr unsigned kRingEntries = 4096;
constexpr std::uint64_t kAcceptTag = ~std::uint64_t{0};

struct Connection {
  explicit Connection(int f) : fd(f) {}
  int fd;
  std::uint8_t matched = 0;
  bool sending = false;
  std::string_view unsent;  // the rest of the answers being sent
  std::string several;      // the answers to a burst of pipelined requests
  char buf[4096];
};

class Worker {
 public:
  Worker(int listener, const std::string& answer, std::size_t fdLimit)
      : listener_(listener), answer_(answer), connections_(fdLimit) {}
  ~Worker() {
    if (ready_) io_uring_queue_exit(&ring_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // On the thread that runs the ring: a single-issuer ring belongs to the thread
  // that made it. Deferred task work where the kernel has it: completions are
  // produced when this thread asks for them, not by interrupting it.
  bool Init() {
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    ready_ = io_uring_queue_init_params(kRingEntries, &ring_, &params) == 0;
    if (!ready_) ready_ = io_uring_queue_init(kRingEntries, &ring_, 0) == 0;
    return ready_;
  }

  void Run() {
    Accept();
    for (;;) {
      int submitted = io_uring_submit_and_wait(&ring_, 1);
      if (submitted < 0 && submitted != -EINTR) ::usleep(1000);
      unsigned head = 0, seen = 0;
      io_uring_cqe* cqe = nullptr;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        Complete(cqe->user_data, cqe->res);
        ++seen;
      }
      io_uring_cq_advance(&ring_, seen);
    }
  }

 private:
  // A free entry; a full queue is handed to the kernel first.
  io_uring_sqe* Sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
      io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
  }

  void Accept() {
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_accept(sqe, listener_, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(sqe, kAcceptTag);
  }

  void Receive(Connection& c) {
    c.sending = false;
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_recv(sqe, c.fd, c.buf, sizeof c.buf, 0);
    io_uring_sqe_set_data64(sqe, static_cast<std::uint64_t>(c.fd));
  }

  void Send(Connection& c) {
    c.sending = true;
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_send(sqe, c.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, static_cast<std::uint64_t>(c.fd));
  }

  void Close(int fd) {
    connections_[static_cast<std::size_t>(fd)].reset();
    ::close(fd);
  }

  void Complete(std::uint64_t tag, int res) {
    if (tag == kAcceptTag) return Accepted(res);
    Connection& c = *connections_[tag];
    if (res <= 0) return Close(c.fd);
    if (c.sending) return Sent(c, static_cast<std::size_t>(res));
    int heads = bench::CountHeadEnds(c.matched, c.buf, static_cast<std::size_t>(res));
    if (heads == 0) return Receive(c);
    c.unsent = answer_;
    if (heads > 1) {
      c.several.clear();
      for (int i = 0; i < heads; ++i) c.several.append(answer_);
      c.unsent = c.several;
    }
    Send(c);
  }

  void Sent(Connection& c, std::size_t bytes) {
    c.unsent.remove_prefix(bytes);
    if (c.unsent.empty()) return Receive(c);
    Send(c);
  }

  void Accepted(int fd) {
    Accept();
    if (fd < 0) {
      // Out of descriptors or a failed pending connection: pause, then go on.
      if (fd != -EINTR && fd != -EAGAIN) ::usleep(1000);
      return;
    }
    if (static_cast<std::size_t>(fd) >= connections_.size()) {
      ::close(fd);
      return;
    }
    bench::SetNoDelay(fd);
    connections_[static_cast<std::size_t>(fd)] = std::make_unique<Connection>(fd);
    Receive(*connections_[static_cast<std::size_t>(fd)]);
  }

  int listener_;
  const std::string& answer_;
  // By descriptor; only the worker that accepted a connection touches its entry.
  std::vector<std::unique_ptr<Connection>> connections_;
  io_uring ring_{};
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  if (!bench::ParseOptions(argc, argv, options)) return 2;
  bench::Fd listener(bench::ListenLoopback(options.port));
  if (listener.get() < 0) {
    std::perror("listen");
    return 1;
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < options.workers; ++i) {
    workers.push_back(std::make_unique<Worker>(listener.get(), options.answer, options.maxFds));
  }
  std::vector<std::jthread> threads;
  for (auto& w : workers) {
    threads.emplace_back([&w, name = argv[0]] {
      if (!w->Init()) {
        std::fprintf(stderr, "%s: io_uring is not available\n", name);
        std::_Exit(1);  // the responder is of no use without every worker
      }
      w->Run();
    });
  }
}
