#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "http/app.h"
#include "http/banner.h"
#include "http/connection.h"
#include "http/date_cache.h"
#include "http/output_barrier.h"
#include "http/peer_watch.h"
#include "http/profiled_mutex.h"
#include "http/request_context.h"
#include "http/response_writer.h"
#include "http/thread_budget.h"
#include "http/threads.h"
#include "http/trace_hooks.h"

namespace http {
namespace {
// Ready connections a worker takes from epoll at once.
constexpr int kBatch = 16;
}  // namespace

struct Server::Connection {
  int fd = -1;
  // Stored before the connection is handed to epoll and loaded by the worker that
  // takes it: the hand-over through the kernel made visible to race detectors.
  std::atomic<bool> handedOver{false};
  ConnectionState state;
  std::list<std::unique_ptr<Connection>>::iterator self;  // its place in the open list
};

// A served connection whose answer bytes wait for the batch's log lines.
struct Server::Answered {
  Connection* c = nullptr;
  Outcome outcome = Outcome::kPark;
  std::string out;
};

// One worker's batch, shared with the supervisor when the worker stalls.
struct Server::Worker {
  Mutex lock;  // guards everything below (and the barrier's lines)
  OutputBarrier barrier{lock};
  std::vector<Connection*> waiting;  // taken from epoll, not yet served
  std::size_t nextWaiting = 0;
  std::vector<Answered> answered = std::vector<Answered>(kBatch);
  std::size_t answeredCount = 0;
  std::atomic<std::int64_t> turnStart{0};  // steady ns when the current turn began; 0 between turns
};

namespace {

constexpr int kIdleWorkerMs = 30000;
// How long a worker may stay in one connection's turn before the supervisor
// sends its batch's finished answers and hands its waiting connections on, and
// how long every worker may be busy without progress before one more starts.
constexpr auto kStallCheck = std::chrono::milliseconds(5);
// Answer buffers larger than this are given back after their batch.
constexpr std::size_t kKeptAnswerBytes = 65536;

std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}

  IoResult read(char* buf, std::size_t size, bool wait) override {
    // A read that left the socket queue short of the buffer emptied it: the
    // next look would almost always find nothing. Say so without the system
    // call; re-arming the connection in epoll reports whatever comes later.
    if (!wait && drained_) {
      drained_ = false;
      return {-1, EAGAIN};
    }
    drained_ = false;
    for (;;) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n >= 0) {
        drained_ = n > 0 && static_cast<std::size_t>(n) < size;
        return {static_cast<long>(n), 0};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait) {
        if (!waitFor(POLLIN)) return {-1, errno};
        continue;
      }
      return {-1, errno};
    }
  }

  bool write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!waitFor(POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

 private:
  bool waitFor(short events) {
    pollfd p{fd_, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, -1);
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }
  int fd_;
  bool drained_ = false;
};

// Keeps what serveConnection writes for the end of the batch. Before waiting
// for the client (a body after "100 Continue"), the kept lines and bytes go
// out at once: the client may wait for them.
class BatchTransport final : public Transport {
 public:
  BatchTransport(SocketTransport& socket, OutputBarrier& barrier, Mutex& lock, std::string& out)
      : socket_(socket), barrier_(barrier), lock_(lock), out_(out) {}

  IoResult read(char* buf, std::size_t size, bool wait) override {
    if (wait && !out_.empty()) {
      {
        std::lock_guard<Mutex> hold(lock_);
        barrier_.flushLocked();
      }
      bool sent = socket_.write(out_);
      out_.clear();
      if (!sent) return {-1, EPIPE};
    }
    return socket_.read(buf, size, wait);
  }
  bool write(std::string_view data) override {
    out_.append(data);
    return true;
  }

 private:
  SocketTransport& socket_;
  OutputBarrier& barrier_;
  Mutex& lock_;
  std::string& out_;
};

constexpr std::size_t kSendFailed = static_cast<std::size_t>(-1);

// Sends what the socket takes without waiting; the bytes sent, or kSendFailed.
std::size_t sendNow(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      return kSendFailed;
    }
  }
  return done;
}

void setSocketOptions(int fd) {
  int one = 1, idle = 15, interval = 15, count = 9;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A pause and a retry, not the end of serving: a load spike must not kill the process.
bool isResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Failures of one pending connection, not of the listener.
bool isConnectionError(int error) {
  return error == ECONNABORTED || error == EPROTO || error == EPERM || error == ENETDOWN || error == ENOPROTOOPT ||
         error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP ||
         error == ENETUNREACH;
}

}  // namespace

Server::Server(const App& app, int maxConnections) : app_(app), maxConnections_(maxConnections) {
  minWorkers_ = cpusAvailable();
  // Made here, not in serve(): stop() may run on another thread before serve() starts.
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  stop();
  if (supervisor_.joinable()) supervisor_.join();
  {
    std::unique_lock lock(workersMutex_);
    workersDone_.wait(lock, [this] { return workers_.load() == 0; });
  }
  while (!openConnections_.empty()) closeConnection(openConnections_.front().get());
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

Error Server::bind(std::string_view address) {
  std::size_t colon = address.rfind(':');
  std::string host(colon == std::string_view::npos ? std::string_view() : address.substr(0, colon));
  std::string_view portText = colon == std::string_view::npos ? address : address.substr(colon + 1);
  int port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535 ||
      (!host.empty() && inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)) {
    return makeError("failed to listen: invalid address " + std::string(address));
  }
  if (host.empty()) sa.sin_addr.s_addr = htonl(INADDR_ANY);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return makeError(std::string("failed to listen: socket: ") + std::strerror(errno));
  int one = 1;
  // Reuse addresses in TIME_WAIT, but never share the port with another process.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
    std::string text = std::string("failed to listen: listen tcp4 ") + std::string(address) + ": " + std::strerror(errno);
    ::close(fd);
    return makeError(text);
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listenFd_ = fd;
  return {};
}

Error Server::listenAndServe(std::string_view address) {
  if (Error e = bind(address)) return e;
  std::string banner = bannerText(port_, app_.handlerCount(), static_cast<int>(getpid()), stdoutWantsColor());
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  return serve();
}

// At the thread ceiling, or when the system has no thread to give, there is
// no further worker for now: the ones there are go on serving. Called by
// serve() before anyone waits for the workers, and by the supervisor, which
// holds workersMutex_ (so the count is taken back without locking it again).
Error Server::spawnWorker() {
  workers_.fetch_add(1);
  Error failed = spawnDetached("http-worker", [this] { workerLoop(); });
  if (failed) workers_.fetch_sub(1);
  return failed;
}

Error Server::serve() {
  if (epollFd_ < 0 || wakeFd_ < 0) return makeError(std::string("epoll: ") + std::strerror(errno));
  epoll_event wake{};
  wake.events = EPOLLIN;  // level-triggered: wakes every worker once stopping
  wake.data.ptr = nullptr;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake);
  Error failed;
  for (int i = 0; i < minWorkers_ && !failed; ++i) failed = spawnWorker();
  if (workers_.load() == 0) return wrapError("failed to start a worker", failed);
  if (Error e = spawnJoinable("http-supervisor", [this] { superviseLoop(); }, supervisor_)) {
    stop();
    return wrapError("failed to start the supervisor", e);
  }
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accepted(fd, &peer);
      continue;
    }
    int error = errno;
    if (stopping_.load()) return {};
    if (error == EINTR || isConnectionError(error)) continue;
    if (error == EAGAIN || error == ETIMEDOUT) {
      sleepFor(std::chrono::seconds(1));
      continue;
    }
    if (isResourceShortage(error)) {
      sleepFor(std::chrono::milliseconds(100));
      continue;
    }
    if (error == EBADF || error == EINVAL) return {};  // the listener was closed
    return makeError(std::string("accept tcp4: ") + std::strerror(error));
  }
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(workersMutex_);
    stopped_.notify_all();
  }
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

void Server::accepted(int fd, const void* address) {
  tracePoint(TracePoint::kAccept, nullptr, fd);
  int open = connections_.fetch_add(1) + 1;
  if (open > maxConnections_) {
    std::string_view body = "The connection cannot be served because Server.Concurrency limit exceeded";
    std::string out = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ";
    out.append(httpDate()).append("\r\nContent-Type: text/plain\r\nContent-Length: ");
    out.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    [[maybe_unused]] ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
    connections_.fetch_sub(1);
    return;
  }
  setSocketOptions(fd);
  auto owned = std::make_unique<Connection>();
  Connection* c = owned.get();
  c->fd = fd;
  char ip[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &static_cast<const sockaddr_in*>(address)->sin_addr, ip, sizeof ip);
  c->state.remoteIp = ip;
  c->state.draining = &draining_;
  {
    std::lock_guard lock(connectionsMutex_);
    openConnections_.push_front(std::move(owned));
    c->self = openConnections_.begin();
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
  ev.data.ptr = c;
  c->handedOver.store(true, std::memory_order_release);
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) closeConnection(c);
}

void Server::closeConnection(Connection* c) {
  std::unique_ptr<Connection> owned;
  {
    std::lock_guard lock(connectionsMutex_);
    owned = std::move(*c->self);
    openConnections_.erase(c->self);
  }
  tracePoint(TracePoint::kClose, nullptr, c->fd);
  ::close(c->fd);
  releaseReadBuffer(std::move(c->state.buffer));
  connections_.fetch_sub(1);
}

void Server::superviseLoop() {
  std::uint64_t seen = turns_.load();
  std::unique_lock lock(workersMutex_);
  while (!stopping_.load()) {
    stopped_.wait_for(lock, kStallCheck);
    if (stopping_.load()) break;
    std::int64_t stalledBefore = steadyNow() - std::chrono::nanoseconds(kStallCheck).count();
    for (Worker* w : workerList_) {
      std::int64_t started = w->turnStart.load(std::memory_order_relaxed);
      if (started != 0 && started < stalledBefore) rescue(*w);
    }
    std::uint64_t now = turns_.load(std::memory_order_relaxed);
    int n = workers_.load();
    if (now == seen && busy_.load(std::memory_order_relaxed) >= n) (void)spawnWorker();
    seen = now;
  }
}

// On the supervisor, for a worker stuck in a handler: its waiting connections
// go back to epoll for the others, and its finished answers are sent (after
// their lines) by a helper thread, so that the supervisor never blocks on a
// client.
void Server::rescue(Worker& w) {
  std::shared_ptr<std::vector<Answered>> stolen;
  {
    std::lock_guard<Mutex> hold(w.lock);
    for (std::size_t i = w.nextWaiting; i < w.waiting.size(); ++i) finish(w.waiting[i], Outcome::kPark);
    w.waiting.clear();
    w.nextWaiting = 0;
    if (w.answeredCount == 0) return;
    w.barrier.flushLocked();
    stolen = std::make_shared<std::vector<Answered>>();
    for (std::size_t i = 0; i < w.answeredCount; ++i) {
      Answered& a = w.answered[i];
      stolen->push_back(Answered{a.c, a.outcome, std::move(a.out)});
      a.out = std::string();
    }
    w.answeredCount = 0;
  }
  workers_.fetch_add(1);  // counted, so that the server waits for it to end
  Error failed = spawnDetached("http-rescue", [this, stolen] {
    for (Answered& a : *stolen) {
      SocketTransport socket(a.c->fd);
      bool sent = socket.write(a.out);
      finish(a.c, sent ? a.outcome : Outcome::kClose);
    }
    std::lock_guard lock(workersMutex_);
    workers_.fetch_sub(1);
    workersDone_.notify_all();
  });
  if (!failed) return;
  // No thread for the slow part: what the sockets take at once goes out, the
  // connections that would have to wait are closed.
  for (Answered& a : *stolen) {
    bool sent = sendNow(a.c->fd, a.out) == a.out.size();
    finish(a.c, sent ? a.outcome : Outcome::kClose);
  }
  workers_.fetch_sub(1);
}

// Re-arms a connection for its next bytes, or closes it.
void Server::finish(Connection* c, Outcome outcome) {
  if (outcome == Outcome::kClose) {
    closeConnection(c);
    return;
  }
  epoll_event again{};
  again.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
  again.data.ptr = c;
  int fd = c->fd;
  c->handedOver.store(true, std::memory_order_release);
  if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &again) != 0) closeConnection(c);
}

// Serves the connections taken from epoll, keeping their answers; then writes
// the batch's log lines and sends the answers.
void Server::serveBatch(Worker& w, RequestContext& ctx, std::string& scratch) {
  thread_local std::string current;
  for (;;) {
    Connection* c = nullptr;
    {
      std::lock_guard<Mutex> hold(w.lock);
      if (w.nextWaiting == w.waiting.size()) break;
      c = w.waiting[w.nextWaiting++];
    }
    c->handedOver.load(std::memory_order_acquire);
    busy_.fetch_add(1, std::memory_order_relaxed);
    w.turnStart.store(steadyNow(), std::memory_order_relaxed);
    SocketTransport socket(c->fd);
    BatchTransport transport(socket, w.barrier, w.lock, current);
    SocketPeerWatch peer(c->fd);
    ctx.setPeerWatch(&peer);
    Outcome outcome = serveConnection(app_, c->state, transport, ctx, scratch);
    ctx.setPeerWatch(nullptr);
    w.turnStart.store(0, std::memory_order_relaxed);
    busy_.fetch_sub(1, std::memory_order_relaxed);
    turns_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<Mutex> hold(w.lock);
    Answered& a = w.answered[w.answeredCount++];
    a.c = c;
    a.outcome = outcome;
    a.out.swap(current);
    current.clear();
  }
  thread_local std::vector<Answered> sending(kBatch);
  std::size_t count = 0;
  {
    std::lock_guard<Mutex> hold(w.lock);
    w.barrier.flushLocked();
    count = w.answeredCount;
    for (std::size_t i = 0; i < count; ++i) std::swap(sending[i], w.answered[i]);
    w.answeredCount = 0;
    w.waiting.clear();
    w.nextWaiting = 0;
  }
  // First what each socket takes at once, then the rest: a client that reads
  // slowly holds up only its own answer, not those of the others in the batch.
  thread_local std::vector<std::size_t> offsets(kBatch);
  for (std::size_t i = 0; i < count; ++i) offsets[i] = sendNow(sending[i].c->fd, sending[i].out);
  for (std::size_t i = 0; i < count; ++i) {
    Answered& a = sending[i];
    bool sent = offsets[i] == a.out.size();
    if (offsets[i] != kSendFailed && !sent) {
      sent = SocketTransport(a.c->fd).write(std::string_view(a.out).substr(offsets[i]));
    }
    finish(a.c, sent ? a.outcome : Outcome::kClose);
    a.out.clear();
    if (a.out.capacity() > kKeptAnswerBytes) a.out = std::string();
  }
}

void Server::workerLoop() {
  Worker w;
  {
    std::lock_guard lock(workersMutex_);
    workerList_.push_back(&w);
  }
  OutputBarrier::setCurrent(&w.barrier);
  RequestContext ctx(app_);
  std::string scratch;
  epoll_event events[kBatch];
  std::chrono::steady_clock::time_point idleUntil;
  bool interrupted = false;
  bool counted = true;
  for (;;) {
    // After a signal (the profilers send them) only the rest of the idle time is waited.
    if (!interrupted) idleUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleWorkerMs);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idleUntil - std::chrono::steady_clock::now());
    int n = epoll_wait(epollFd_, events, kBatch, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    interrupted = n < 0 && errno == EINTR;
    if (stopping_.load()) break;
    if (interrupted) continue;
    if (n < 0) break;
    if (n == 0) {
      int count = workers_.load();
      // An idle worker beyond the start size ends; it takes itself off the count here.
      if (count > minWorkers_ && workers_.compare_exchange_strong(count, count - 1)) {
        counted = false;
        break;
      }
      continue;
    }
    {
      std::lock_guard<Mutex> hold(w.lock);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr != nullptr) w.waiting.push_back(static_cast<Connection*>(events[i].data.ptr));
      }
    }
    serveBatch(w, ctx, scratch);
  }
  OutputBarrier::setCurrent(nullptr);
  std::lock_guard lock(workersMutex_);
  std::erase(workerList_, &w);
  if (counted) workers_.fetch_sub(1);
  workersDone_.notify_all();
}

}  // namespace http
