// The serving half of the server: the workers that claim ready connections
// from the epoll set, serve them a batch at a time and hand the batch's answers to
// the socket outputs, and the supervisor that rescues stalled workers, grows
// the pool, and ends connections whose time-out passed.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "http/cache_line.h"
#include "http/memory_release.h"
#include "http/open_connection.h"
#include "http/peer_watch.h"
#include "http/profiled_mutex.h"
#include "http/remote_wait.h"
#include "http/request_context.h"
#include "http/server.h"
#include "http/threads.h"
#include "http/turn_transport.h"

namespace http {
namespace {

// Ready connections a worker takes from epoll at once, at most.
constexpr int kBatch = 16;
// A worker takes about its share of the open connections divided by this:
// roughly the part of them ready at one moment under a steady load. Larger
// batches cost fewer epoll waits and log writes per request, smaller ones
// less latency.
constexpr int kReadyShare = 2;
constexpr int kIdleWorkerMs = 30000;
// How long a worker may stay in one connection's turn before the supervisor
// sends its batch's finished answers and hands its waiting connections on, and
// how long every worker may be busy without progress before one more starts.
constexpr auto kStallCheck = std::chrono::milliseconds(5);
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
// With freed memory still to give back, the sleeping supervisor comes back after this.
constexpr auto kMemoryReleaseWait = std::chrono::seconds(1);
constexpr auto kLongestSleep = std::chrono::seconds(30);

std::int64_t ns(std::chrono::milliseconds d) { return std::chrono::nanoseconds(d).count(); }

// The least time between two looks for overdue connections: a tenth of the
// shortest time-out, between the stall check and a second. Deadlines closer
// together share a look, so many connections cost few wake-ups.
std::chrono::milliseconds scanInterval(const Timeouts& t) {
  auto shortest = std::min({t.head, t.body, t.idle, t.send});
  return std::clamp(shortest / 10, std::chrono::milliseconds(kStallCheck), std::chrono::milliseconds(1000));
}

}  // namespace

// A batch's lines and answers handed off to the log: whoever writes the lines
// sends the answers. On cache lines of its own, as that thread touches it while
// the worker goes on serving.
struct alignas(kCacheLine) Server::HandedBatch final : HandedAnswers {
  Server* server = nullptr;
  std::atomic<bool> inFlight{false};  // set by its worker, cleared by the thread that sent it

  void linesWritten() override {
    std::int64_t now = steadyNowNs();
    for (std::size_t i = 0; i < count; ++i) server->deliver(answers[i], now);
    count = 0;
    // The last touch: the worker may end once it sees this.
    inFlight.store(false, std::memory_order_release);
  }
};

// One worker's batch, shared with the supervisor when the worker stalls.
struct Server::Worker {
  Mutex lock;  // guards everything below (and the output's lines and answers)
  OrderedOutput output{lock};
  std::vector<OpenConnection*> waiting;  // taken from epoll, not yet served
  std::size_t nextWaiting = 0;
  std::atomic<std::int64_t> turnStart{0};  // steady ns when the current turn began; 0 between turns
  // Finished turns: the supervisor's sign of progress. Written by the worker alone.
  std::atomic<std::uint64_t> turns{0};
  // Two, so that the next batch can be handed off while the last one's lines
  // are still being written.
  std::array<HandedBatch, 2> handed;

  HandedBatch* freeHanded() {
    for (HandedBatch& h : handed)
      if (!h.inFlight.load(std::memory_order_acquire)) return &h;
    return nullptr;
  }
  void waitHandedSent() {
    for (HandedBatch& h : handed)
      while (h.inFlight.load(std::memory_order_acquire)) std::this_thread::yield();
  }
};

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

// Looks every kStallCheck while workers serve; sleeps while nothing runs.
void Server::superviseLoop() {
  std::unique_lock lock(workersMutex_);
  std::uint64_t seen = finishedTurns();
  std::int64_t scanFloor = 0;  // no look for overdue connections before this
  bool ticking = false;
  while (!stopping_.load()) {
    if (ticking) {
      stopped_.wait_for(lock, kStallCheck);
    } else {
      // Woken by a turn: look again one stall check later.
      ticking = sleepUntilWork(lock, scanFloor);
    }
    if (stopping_.load()) break;
    std::int64_t now = steadyNowNs();
    std::uint64_t turns = finishedTurns();
    if (ticking) {
      std::int64_t stalledBefore = now - std::chrono::nanoseconds(kStallCheck).count();
      for (Worker* w : workerList_) {
        std::int64_t started = w->turnStart.load(std::memory_order_relaxed);
        if (started != 0 && started < stalledBefore) rescue(*w);
      }
      int n = workers_.load();
      if (turns == seen && busy_.load(std::memory_order_relaxed) >= n) (void)spawnWorker();
      ticking = busy_.load() > 0 || turns != seen;
    }
    seen = turns;
    if (now >= std::max(nextScan_.load(), scanFloor)) {
      // Lowered from here on by every connection parked with a sooner deadline.
      nextScan_.store(kNoDeadline);
      lowerNextScan(expireOverdue(now));
      scanFloor = now + ns(scanInterval(timeouts_));
    }
    releaseFreedMemoryIfDue();
  }
}

// Turns finished by all workers, the ended ones included; workersMutex_ is held.
std::uint64_t Server::finishedTurns() const {
  std::uint64_t turns = turnsOfEnded_;
  for (const Worker* w : workerList_) turns += w->turns.load(std::memory_order_relaxed);
  return turns;
}

// Waits without a tick until a worker begins a turn (true), the next look for
// overdue connections is due, freed memory is to be given back, or stop.
bool Server::sleepUntilWork(std::unique_lock<std::mutex>& lock, std::int64_t scanFloor) {
  // Paired with the worker's increment of busy_ and then its look at the flag:
  // one of the two sees the other.
  supervisorAsleep_.store(true);
  if (busy_.load() > 0) {
    supervisorAsleep_.store(false);
    return true;
  }
  std::int64_t memoryDue = freedMemoryPending() ? steadyNowNs() + ns(kMemoryReleaseWait) : kNoDeadline;
  while (!stopping_.load() && supervisorAsleep_.load() && busy_.load() == 0) {
    std::int64_t now = steadyNowNs();
    std::int64_t until = std::min(std::max(nextScan_.load(), scanFloor), memoryDue);
    if (now >= until) break;
    // Bounded all the same: a wake-up lost to a mistake costs a look, not the rescue.
    until = std::min(until, now + ns(kLongestSleep));
    stopped_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until)));
  }
  // Cleared by a worker: woken by a turn.
  bool woken = !supervisorAsleep_.exchange(false);
  return woken || busy_.load() > 0;
}

// On a worker beginning a turn while the supervisor sleeps.
void Server::wakeSupervisor() {
  if (!supervisorAsleep_.exchange(false)) return;
  { std::lock_guard lock(workersMutex_); }
  stopped_.notify_all();
}

// Brings the next look for overdue connections forward to due (0: none).
void Server::lowerNextScan(std::int64_t due) {
  if (due == 0) return;
  std::int64_t planned = nextScan_.load();
  while (due < planned) {
    if (nextScan_.compare_exchange_weak(planned, due)) {
      if (supervisorAsleep_.load()) {
        { std::lock_guard lock(workersMutex_); }
        stopped_.notify_all();
      }
      return;
    }
  }
}

// Connections whose deadline passed while parked: marked expired, and their
// reading side shut, which wakes them in epoll; the worker that takes one
// reads the end and answers the time-out (408, a quiet close, or a drop).
// Returns the earliest deadline still ahead, or kNoDeadline.
std::int64_t Server::expireOverdue(std::int64_t now) {
  std::int64_t earliest = kNoDeadline;
  std::lock_guard lock(connectionsMutex_);
  for (const std::unique_ptr<OpenConnection>& owned : openConnections_) {
    OpenConnection* c = owned.get();
    // Paired with the deadline's store in rearm and its look at nextScan_.
    std::int64_t due = c->deadline.load();
    if (due == 0) continue;
    if (due > now) {
      earliest = std::min(earliest, due);
      continue;
    }
    if (!c->deadline.compare_exchange_strong(due, 0)) continue;
    c->expired.store(true);
    ::shutdown(c->fd, SHUT_RD);
  }
  return earliest;
}

// On the supervisor, for a worker stuck in a handler: its waiting connections
// go back to epoll for the others, and its finished answers are released
// (lines first) and handed to their sockets, none of which waits.
void Server::rescue(Worker& w) {
  thread_local std::vector<KeptAnswer> answers;
  std::size_t count = 0;
  std::int64_t now = steadyNowNs();
  {
    std::lock_guard<Mutex> hold(w.lock);
    // Taken from epoll and not read: epoll looks at them again.
    for (std::size_t i = w.nextWaiting; i < w.waiting.size(); ++i) rearm(w.waiting[i], now, true);
    w.waiting.clear();
    w.nextWaiting = 0;
    if (!w.output.emptyLocked()) w.output.releaseLocked(answers, count);
  }
  for (std::size_t i = 0; i < count; ++i) deliver(answers[i], now);
  askForPoller();
}

// Hands a connection's answers to its socket output, then parks or closes it.
void Server::deliver(KeptAnswer& a, std::int64_t now) {
  OpenConnection* c = a.connection;
  if (a.outcome == Outcome::kClose) c->closeAfterOutput = true;
  c->paused = a.outcome == Outcome::kPause;
  SocketOutput::Sent sent = SocketOutput::Sent::kAll;
  if (!a.bytes.empty()) {
    sent = c->output.send(c->fd, a.bytes, now);
  } else if (c->output.pending() > 0) {
    sent = SocketOutput::Sent::kPartly;
  }
  a.bytes.clear();
  if (a.bytes.capacity() > kKeptBufferBytes) {
    std::string().swap(a.bytes);
    noteLargeRelease();
  }
  if (sent == SocketOutput::Sent::kFailed || (sent == SocketOutput::Sent::kAll && c->closeAfterOutput)) {
    closeConnection(c);
    return;
  }
  rearm(c, now);
}

// Parks a connection in epoll for what it waits for, with its deadline.
// recheck: epoll looks at the socket even when the events stay the same.
void Server::rearm(OpenConnection* c, std::int64_t now, bool recheck) {
  bool pending = c->output.pending() > 0;
  bool reading = !c->closeAfterOutput && !c->output.backlogged();
  bool resume = reading && c->paused;
  std::uint32_t events = EPOLLRDHUP | EPOLLET;
  // Writability brings back a connection with unsent output, and at once one
  // that back-pressure stopped with requests still in its buffer.
  if (pending || resume) events |= EPOLLOUT;
  if (reading) events |= EPOLLIN;
  std::int64_t due = pending ? c->output.lastProgress() + ns(timeouts_.send) : 0;
  Wait wait = c->state.waiting();
  if (wait != Wait::kHead) c->headSince = 0;
  if (reading) {
    std::int64_t readDue = now + ns(timeouts_.idle);
    if (wait == Wait::kBody) readDue = now + ns(timeouts_.body);
    if (wait == Wait::kHead) {
      if (c->headSince == 0 || c->answeredAtHead != c->state.answered) {
        c->headSince = now;
        c->answeredAtHead = c->state.answered;
      }
      readDue = c->headSince + ns(timeouts_.head);
    }
    due = due == 0 ? readDue : std::min(due, readDue);
  }
  // Before the look at nextScan_: a scan either sees this deadline or has reset
  // nextScan_ so that the look below lowers it.
  c->deadline.store(due);
  std::int64_t planned = nextScan_.load();
  // A paused connection's buffered requests wait for no new edge.
  if (!park(c, events, recheck || resume)) {
    closeConnection(c);
    return;
  }
  if (due != 0 && due < planned) lowerNextScan(due);
}

// Registers the connection's events and lets it go. Edge-triggered: epoll
// reports only what changes, so it looks at the socket itself whenever the
// events change, on recheck, and when an event came in while the connection
// was held; then the next change wakes a worker.
bool Server::park(OpenConnection* c, std::uint32_t events, bool recheck) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = ConnectionSlots::eventData(*c);
  if (c->events == 0 || events != c->events || recheck) {
    if (epoll_ctl(epollFd_, c->events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c->fd, &ev) != 0) return false;
    c->events = events;
  }
  while (!slots_.release(*c)) {
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, c->fd, &ev) != 0) return false;
  }
  return true;
}

// One connection's turn: its unsent output first, then its requests unless
// back-pressure or a time-out says otherwise.
void Server::serveOne(Worker& w, OpenConnection* c, RequestContext& ctx, std::string& scratch, std::string& out) {
  c->deadline.store(0, std::memory_order_relaxed);
  std::int64_t now = steadyNowNs();
  if (c->output.pending() > 0) {
    // A client that took nothing for the send time-out is dropped.
    SocketOutput::Sent sent = c->expired.load() ? SocketOutput::Sent::kFailed : c->output.flush(c->fd, now);
    if (sent == SocketOutput::Sent::kFailed || (sent == SocketOutput::Sent::kAll && c->closeAfterOutput)) {
      closeConnection(c);
      return;
    }
    if (c->closeAfterOutput || c->output.backlogged()) {
      rearm(c, now);
      return;
    }
  }
  // Paired with the supervisor's flag and then its look at busy_.
  busy_.fetch_add(1);
  if (supervisorAsleep_.load()) wakeSupervisor();
  w.turnStart.store(now, std::memory_order_relaxed);
  TurnTransport transport(*c, out);
  SocketPeerWatch peer(c->fd);
  ctx.setPeerWatch(&peer);
  Outcome outcome = serveConnection(app_, c->state, transport, ctx, scratch);
  ctx.setPeerWatch(nullptr);
  w.turnStart.store(0, std::memory_order_relaxed);
  busy_.fetch_sub(1, std::memory_order_relaxed);
  w.turns.store(w.turns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  w.output.keepAnswer(c, outcome, out);
}

// Serves the connections taken from epoll, keeping their answers; then
// releases the batch (its log lines, then its answers) to the sockets.
void Server::serveBatch(Worker& w, RequestContext& ctx, std::string& scratch) {
  thread_local std::string out;
  for (;;) {
    OpenConnection* c = nullptr;
    {
      std::lock_guard<Mutex> hold(w.lock);
      if (w.nextWaiting == w.waiting.size()) break;
      c = w.waiting[w.nextWaiting++];
    }
    serveOne(w, c, ctx, scratch, out);
  }
  release(w);
  if (out.capacity() > kKeptBufferBytes) std::string().swap(out);
}

// The batch's lines, then its answers: handed off together when they can be,
// else written and sent here.
void Server::release(Worker& w) {
  thread_local std::vector<KeptAnswer> answers;
  std::size_t count = 0;
  HandedBatch* off = w.freeHanded();
  LineSink* sink = nullptr;
  {
    std::lock_guard<Mutex> hold(w.lock);
    if (off != nullptr) sink = w.output.handOffLocked(*off);
    if (sink == nullptr) w.output.releaseLocked(answers, count);
    w.waiting.clear();
    w.nextWaiting = 0;
  }
  if (sink != nullptr) {
    off->inFlight.store(true, std::memory_order_relaxed);
    sink->writeLinesThen(off->lines, *off);
    return;
  }
  std::int64_t now = steadyNowNs();
  for (std::size_t i = 0; i < count; ++i) deliver(answers[i], now);
}

// How many ready connections the next epoll_wait takes. One while another
// worker waits for work: what else is ready wakes that one. Else about
// half of this worker's share of the open connections, so that the others,
// back from their turns, still find ready ones.
int Server::batchSize() const {
  if (polling_.load(std::memory_order_relaxed) > 0) return 1;
  int share = connections_.load(std::memory_order_relaxed) / (kReadyShare * std::max(1, workers_.load()));
  return std::clamp(share, 1, kBatch);
}

// True when a worker about to wait would add nothing in epoll_wait: there
// are already at least as many pollers as connections not in a turn, which
// over-counts the connections parked there (a worker in a turn may hold a
// batch). The worker that answered the last of them comes back to poll, so
// a follower never waits while connections are parked with no poller.
bool Server::pollerSurplus() const {
  int pollers = polling_.load();
  if (pollers == 0 || stopping_.load()) return false;
  return Followers::shortfall(pollers, connections_.load(std::memory_order_relaxed),
                              busy_.load(std::memory_order_relaxed)) <= 0;
}

// Where connections become parked without a worker coming back to poll (the
// acceptor, the supervisor's rescue): a follower polls if nobody does.
void Server::askForPoller() {
  if (polling_.load() == 0) followers_.wakeOne();
}

// How long the next epoll_wait may wait for work, in ms. Only a worker that
// could end when idle needs a time-out: each timed wait costs the kernel a
// timer armed and cancelled, once per request at low concurrency. After a
// signal (the profilers send them) only the rest of the idle time is waited.
int Server::idleTimeout(std::chrono::steady_clock::time_point& idleUntil, bool interrupted) const {
  if (workers_.load(std::memory_order_relaxed) <= minWorkers_) {
    idleUntil = {};
    return -1;
  }
  auto now = std::chrono::steady_clock::now();
  if (!interrupted || idleUntil == std::chrono::steady_clock::time_point{}) {
    idleUntil = now + std::chrono::milliseconds(kIdleWorkerMs);
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idleUntil - now);
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void Server::workerLoop() {
  Worker w;
  {
    std::lock_guard lock(workersMutex_);
    workerList_.push_back(&w);
  }
  for (HandedBatch& h : w.handed) h.server = this;
  OrderedOutput::setCurrent(&w.output);
  setRemoteWaitServer(this);
  RequestContext ctx(app_);
  std::string scratch;
  epoll_event events[kBatch];
  std::chrono::steady_clock::time_point idleUntil;
  bool interrupted = false;
  bool counted = true;
  // An idle worker beyond the start size ends; it takes itself off the count here.
  auto retire = [this] {
    int count = workers_.load();
    return count > minWorkers_ && workers_.compare_exchange_strong(count, count - 1);
  };
  for (;;) {
    if (!interrupted && pollerSurplus()) {
      Followers::Woken woken =
          followers_.wait(std::chrono::milliseconds(kIdleWorkerMs), [this] { return pollerSurplus(); });
      if (stopping_.load()) break;
      if (woken == Followers::Woken::kTimedOut) {
        if (retire()) {
          counted = false;
          break;
        }
        continue;
      }
    }
    int timeoutMs = idleTimeout(idleUntil, interrupted);
    int take = batchSize();
    polling_.fetch_add(1, std::memory_order_relaxed);
    int n = epoll_wait(epollFd_, events, take, timeoutMs);
    // Paired with a follower's count and then its look at polling_.
    int stillPolling = polling_.fetch_sub(1) - 1;
    interrupted = n < 0 && errno == EINTR;
    if (stopping_.load()) break;
    if (interrupted) continue;
    if (n < 0) break;
    if (n == 0) {
      if (retire()) {
        counted = false;
        askForPoller();
        break;
      }
      continue;
    }
    // Fewer pollers left than connections that may be parked: as many of
    // those beside the epoll set come in as make up the difference, so that
    // a burst finds every worker at once.
    if (followers_.waiting() > 0) {
      int conns = connections_.load(std::memory_order_relaxed);
      followers_.wake(Followers::shortfall(stillPolling, conns, busy_.load() + n));
    }
    {
      std::lock_guard<Mutex> hold(w.lock);
      for (int i = 0; i < n; ++i) {
        OpenConnection* c = slots_.claim(events[i].data.u64);
        if (c == nullptr) continue;
        if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c->hungUp = true;
        w.waiting.push_back(c);
      }
    }
    serveBatch(w, ctx, scratch);
  }
  OrderedOutput::setCurrent(nullptr);
  setRemoteWaitServer(nullptr);
  // Its handed batches live here: sent by now, or within one log write.
  w.waitHandedSent();
  std::lock_guard lock(workersMutex_);
  turnsOfEnded_ += w.turns.load(std::memory_order_relaxed);
  std::erase(workerList_, &w);
  if (counted) workers_.fetch_sub(1);
  workersDone_.notify_all();
}

}  // namespace http
