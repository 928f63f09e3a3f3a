#include "http/server/event_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/app.h"
#include "http/memory_release.h"
#include "http/server/blocking_pool.h"
#include "http/server/listener.h"
#include "http/trace_hooks.h"

namespace http::server {
namespace {

// Event data that names no connection; a watch's is its address with the low bit set.
constexpr std::uint64_t kWakeEvent = 2;
constexpr std::uint64_t kDroppedEvent = 4;
constexpr std::uint64_t kWatchBit = 1;
// Spares kept per loop: enough for the connections active in one round. They
// keep small output buffers only, so after a burst of large answers a loop
// holds a few hundred kB of spares, not 64 KiB for each.
constexpr std::size_t kSpareInFlight = 128;
constexpr std::size_t kSpareOutputBytes = kReadBufferSize;
constexpr std::size_t kSpareContexts = 16;
constexpr std::int64_t kMemoryCheckNs = 1'000'000'000;
// A streamed body sends at most this much per round to a client that takes it
// all, so one fast reader cannot hold the loop from the others.
constexpr std::size_t kStreamBytesPerRound = 4 * kMaxPendingOutput;

std::int64_t ns(std::chrono::milliseconds d) { return std::chrono::nanoseconds(d).count(); }

// When the body awaited falls below the minimum average rate: never before
// bodyRateAfter from its start, and later by each byte that came.
std::int64_t bodyRateDue(InFlight& f, const Timeouts& t, std::int64_t now) {
  if (f.bodySince == 0 || f.answeredAtBody != f.state.answered) {
    f.bodySince = now;
    f.answeredAtBody = f.state.answered;
  }
  std::int64_t due = f.bodySince + ns(t.bodyRateAfter);
  if (t.minBodyRate == 0) return due;
  auto came = static_cast<std::int64_t>(f.state.body.bytes.size());
  return std::max(due, f.bodySince + came * 1'000'000'000 / static_cast<std::int64_t>(t.minBodyRate));
}

thread_local EventLoop* tLoop = nullptr;

SocketConnection* connectionOf(TimerNode& node) {
  // The timer is the connection's first member.
  return reinterpret_cast<SocketConnection*>(&node);
}

// The Transport a loop serves a connection through: reads the socket without
// waiting (a connection whose read time-out passed reads ETIMEDOUT), appends
// answers to its output, and reports back-pressure from that output.
class LoopTransport final : public Transport {
 public:
  LoopTransport(SocketConnection& c, InFlight& f) : c_(c), f_(f) {}

  IoResult read(char* buf, std::size_t size) override {
    if (c_.expired) return {-1, ETIMEDOUT};
    // A read that left the socket short of the buffer emptied it: the next
    // look would almost always find nothing. Edge-triggered epoll reports
    // whatever comes later.
    if (drained_) {
      drained_ = false;
      return {-1, EAGAIN};
    }
    for (;;) {
      ssize_t n = ::recv(c_.fd, buf, size, MSG_DONTWAIT);
      if (n > 0) {
        drained_ = static_cast<std::size_t>(n) < size && !c_.hungUp;
        return {static_cast<long>(n), 0};
      }
      if (n == 0) return {0, 0};
      if (errno == EINTR) continue;
      return {-1, errno};
    }
  }
  bool write(std::string_view data) override {
    f_.output.append(data);
    return true;
  }
  bool backlogged() const override { return f_.holding(); }
  bool stream(std::unique_ptr<BodyStream> body, bool chunked) override {
    f_.stream = std::move(body);
    f_.chunked = chunked;
    f_.streamLater = false;
    return true;
  }

 private:
  SocketConnection& c_;
  InFlight& f_;
  bool drained_ = false;
};

}  // namespace

// Made here, not in open(): stop() and drain() may come from another thread before serving starts.
EventLoop::EventLoop(LoopShared& shared)
    : shared_(shared),
      epollFd_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timers_(steadyNs()) {
  ctx_ = takeContext();
  memoryRelease_.fire = [](TimerNode&) { releaseFreedMemoryIfDue(); };
}

EventLoop::~EventLoop() {
  // Requests still waiting end with their connections; their timers go first.
  timers_.disarm(memoryRelease_);
  for (const auto& c : open_) close(c.get());
  freeClosed();
  for (auto [fd, ip] : adopted_) {
    ::close(fd);
    shared_.connections.fetch_sub(1);
  }
  // What was kept for the loop may still unwatch and disarm here.
  kept_.clear();
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Error EventLoop::open() {
  if (epollFd_ < 0 || wakeFd_ < 0) return makeError(std::string("epoll: ") + std::strerror(errno));
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeEvent;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
    return makeError(std::string("epoll_ctl: ") + std::strerror(errno));
  }
  return {};
}

Error EventLoop::run() {
  tLoop = this;
  Scheduler::setCurrent(this);
  LineKeeper::setCurrent(&round_);
  epoll_event events[kEvents];
  while (!stopping_.load(std::memory_order_relaxed)) {
    int n = epoll_wait(epollFd_, events, kEvents, waitMs());
    now_ = steadyNs();
    if (n < 0 && errno != EINTR) {
      failed_ = makeError(std::string("epoll_wait: ") + std::strerror(errno));
      break;
    }
    handleEvents(events, std::max(n, 0));
    runPosted();
    timers_.expire(now_);
    finishResumed();
    serveQueued();
    endRound();
  }
  LineKeeper::setCurrent(nullptr);
  Scheduler::setCurrent(nullptr);
  tLoop = nullptr;
  return failed_;
}

int EventLoop::waitMs() const {
  if (!queued_.empty() || !resumed_.empty() || !streamOn_.empty()) return 0;
  return timers_.waitMs(steadyNs());
}

void EventLoop::handleEvents(epoll_event* events, int n) {
  for (int i = 0; i < n; ++i) {
    pending_ = events + i + 1;
    pendingCount_ = n - i - 1;
    std::uint64_t data = events[i].data.u64;
    if (data == kWakeEvent) {
      takeMessages();
    } else if (data == kDroppedEvent) {
      continue;
    } else if ((data & kWatchBit) != 0) {
      auto* w = reinterpret_cast<FdWatch*>(data & ~kWatchBit);
      std::uint32_t e = events[i].events;
      std::uint32_t what = ((e & EPOLLIN) != 0 ? FdWatch::kReadable : 0) | ((e & EPOLLOUT) != 0 ? FdWatch::kWritable : 0) |
                           ((e & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0 ? FdWatch::kHangUp : 0);
      w->ready(*w, what);
    } else {
      onEvent(static_cast<SocketConnection*>(events[i].data.ptr), events[i].events);
    }
  }
  pending_ = nullptr;
  pendingCount_ = 0;
}

Error EventLoop::watch(FdWatch& w) {
  std::uint32_t wanted = (w.wantRead ? EPOLLIN | EPOLLRDHUP : 0u) | (w.wantWrite ? EPOLLOUT : 0u);
  if (w.watched && wanted == w.registered) return {};
  epoll_event ev{};
  ev.events = wanted;
  ev.data.u64 = reinterpret_cast<std::uint64_t>(&w) | kWatchBit;
  if (epoll_ctl(epollFd_, w.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w.fd, &ev) != 0) {
    return makeError(std::string("epoll_ctl: ") + std::strerror(errno));
  }
  w.watched = true;
  w.registered = wanted;
  return {};
}

void EventLoop::unwatch(FdWatch& w) {
  if (!w.watched) return;
  w.watched = false;
  (void)epoll_ctl(epollFd_, EPOLL_CTL_DEL, w.fd, nullptr);
  const std::uint64_t data = reinterpret_cast<std::uint64_t>(&w) | kWatchBit;
  for (int i = 0; i < pendingCount_; ++i) {
    if (pending_[i].data.u64 == data) pending_[i].data.u64 = kDroppedEvent;
  }
}

void EventLoop::accepted(int fd, std::uint32_t ip) {
  setSocketOptions(fd);
  auto owned = std::make_unique<SocketConnection>();
  SocketConnection* c = owned.get();
  c->fd = fd;
  c->ip = ip;
  c->timer.fire = [](TimerNode& node) { tLoop->onTimeout(connectionOf(node)); };
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    refuseAndClose(fd);
    shared_.connections.fetch_sub(1);
    load_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  c->index = static_cast<std::uint32_t>(open_.size());
  open_.push_back(std::move(owned));
  rearm(c);
}

void EventLoop::onEvent(SocketConnection* c, std::uint32_t events) {
  if (c->closed) return;
  if (c->lingering) {
    dropInput(c);
    return;
  }
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c->hungUp = true;
  // Nothing is read while its chain waits; a hang-up is seen by the chain's clientGone().
  if (c->suspended) return;
  if (c->inFlight && (c->inFlight->output.pending() > 0 || c->inFlight->stream)) {
    // Writable again, perhaps: what is pending goes out at the round's end.
    queueRound(c);
    if (c->inFlight->holding()) {
      // Read once the output has room (sendAndRearm), as no new edge will say so.
      c->paused = true;
      return;
    }
  }
  if (c->closeAfterOutput) return;
  bool readable = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  if (readable || c->paused) serve(c);
}

void EventLoop::serve(SocketConnection* c) {
  InFlight& f = inFlight(c);
  c->paused = false;
  LoopTransport transport(*c, f);
  ctx_->setPeerWatch(&f.peer);
  Outcome outcome = serveConnection(shared_.app, f.state, transport, *ctx_, scratch_);
  afterServe(c, outcome, ctx_);
}

void EventLoop::afterServe(SocketConnection* c, Outcome outcome, std::unique_ptr<RequestContext>& used) {
  InFlight& f = *c->inFlight;
  switch (outcome) {
    case Outcome::kSuspend:
      c->suspended = true;
      // The request keeps its context; a chain that waits has no time-out of the server's.
      if (&used == &ctx_) {
        f.ctx = std::move(ctx_);
        ctx_ = takeContext();
      }
      timers_.disarm(c->timer);
      f.state.suspended.task.onDone(&EventLoop::chainDone, c);
      break;
    case Outcome::kClose:
      c->closeAfterOutput = true;
      break;
    case Outcome::kPause:
      c->paused = true;
      break;
    case Outcome::kPark:
      break;
  }
  if (outcome != Outcome::kSuspend && &used != &ctx_) giveContext(std::move(used));
  queueRound(c);
}

// The completion of a chain that waited; runs on this loop, inside a resumption.
void EventLoop::chainDone(void* connection) {
  tLoop->resumed_.push_back(static_cast<SocketConnection*>(connection));
}

void EventLoop::finishResumed() {
  // A finished chain may start another that waits and finishes within the same pass.
  for (std::size_t i = 0; i < resumed_.size(); ++i) {
    SocketConnection* c = resumed_[i];
    InFlight& f = *c->inFlight;
    c->suspended = false;
    std::unique_ptr<RequestContext> owned = std::move(f.ctx);
    LoopTransport transport(*c, f);
    Outcome outcome = resumeConnection(shared_.app, f.state, transport, *owned, scratch_);
    if (outcome == Outcome::kSuspend) f.ctx = std::move(owned);
    afterServe(c, outcome, owned);
  }
  resumed_.clear();
}

void EventLoop::serveQueued() {
  if (!streamOn_.empty()) {
    std::vector<SocketConnection*> streaming;
    streaming.swap(streamOn_);
    for (SocketConnection* c : streaming) {
      if (!c->closed) queueRound(c);
    }
  }
  if (queued_.empty()) return;
  std::vector<SocketConnection*> queued;
  queued.swap(queued_);
  for (SocketConnection* c : queued) {
    if (c->closed) continue;
    if (c->lingering) {
      dropInput(c);
    } else if (!c->suspended && c->paused) {
      serve(c);
    }
  }
}

void EventLoop::queueRound(SocketConnection* c) {
  if (c->inRound) return;
  c->inRound = true;
  round_list_.push_back(c);
}

// The round's end: the lines first, then the answers.
void EventLoop::endRound() {
  round_.writeLines();
  for (SocketConnection* c : round_list_) {
    c->inRound = false;
    if (!c->closed) sendAndRearm(c);
  }
  round_list_.clear();
  if (drainAsked_.load(std::memory_order_relaxed) && !drained_) closeIdleForDrain();
  freeClosed();
  if (freedMemoryPending() && !memoryRelease_.armed) {
    memoryRelease_.due = now_ + kMemoryCheckNs;
    timers_.arm(memoryRelease_);
  }
}

void EventLoop::sendAndRearm(SocketConnection* c) {
  if (!c->inFlight) {
    rearm(c);
    return;
  }
  InFlight& f = *c->inFlight;
  // A client that left a streamed body ends it: nobody reads the rest.
  if (f.stream && c->hungUp) {
    close(c);
    return;
  }
  SocketOutput::Sent sent = pump(c, f);
  if (c->suspended) {
    // Closed only once its chain has finished; the chain sees the client gone.
    if (sent == SocketOutput::Sent::kFailed) c->hungUp = true;
    return;
  }
  if (sent == SocketOutput::Sent::kFailed) {
    close(c);
    return;
  }
  if (sent == SocketOutput::Sent::kAll && c->closeAfterOutput && !f.stream) {
    linger(c);
    return;
  }
  // Stopped with requests in its buffer and room again: served next round,
  // as no new edge will say so.
  if (c->paused && !f.holding() && !c->suspended) queued_.push_back(c);
  rearm(c);
}

// Sends what is pending, pulling a streamed body while the output has room:
// until the socket is full, the stream has nothing for now or ends, or the
// round's share is sent (then it goes on next round).
SocketOutput::Sent EventLoop::pump(SocketConnection* c, InFlight& f) {
  std::size_t share = kStreamBytesPerRound;
  for (;;) {
    std::size_t pending = f.output.pending();
    if (f.stream && pending < kMaxPendingOutput) {
      BodyStream::Next next = f.output.pull(*f.stream, f.chunked, kMaxPendingOutput - pending);
      f.streamLater = next == BodyStream::Next::kLater;
      if (next == BodyStream::Next::kEnd) f.stream.reset();
      std::size_t pulled = f.output.pending() - pending;
      share -= std::min(share, pulled);
    }
    SocketOutput::Sent sent = f.output.flush(c->fd, now_);
    if (sent != SocketOutput::Sent::kAll || !f.stream || f.streamLater) return sent;
    if (share == 0) {
      streamOn_.push_back(c);
      return sent;
    }
  }
}

// The connection's next time-out, by what it waits for: its pending output
// (send), the rest of a head (head), a body (body), or the next request (idle).
void EventLoop::rearm(SocketConnection* c) {
  if (c->suspended) return;
  if (c->inFlight && c->inFlight->idle() && !c->paused) releaseInFlight(c);
  const Timeouts& t = shared_.timeouts;
  std::int64_t due = 0;
  bool send = false;
  c->streamTimer = false;
  bool reading = !c->closeAfterOutput;
  if (c->inFlight) {
    InFlight& f = *c->inFlight;
    if (f.output.pending() > 0) {
      due = f.output.lastProgress() + ns(t.send);
      send = true;
    } else if (f.stream && f.streamLater) {
      due = now_ + ns(f.stream->retryIn());
      c->streamTimer = true;
    }
    reading = reading && !f.holding();
    Wait wait = f.state.waiting();
    if (wait != Wait::kHead) f.headSince = 0;
    if (wait != Wait::kBody) f.bodySince = 0;
    if (reading) {
      std::int64_t readDue = now_ + ns(wait == Wait::kBody ? t.body : t.idle);
      if (wait == Wait::kBody) readDue = std::min(readDue, bodyRateDue(f, t, now_));
      if (wait == Wait::kHead) {
        if (f.headSince == 0 || f.answeredAtHead != f.state.answered) {
          f.headSince = now_;
          f.answeredAtHead = f.state.answered;
        }
        readDue = f.headSince + ns(t.head);
      }
      if (due == 0 || readDue < due) {
        due = readDue;
        send = false;
      }
    }
  } else if (reading) {
    due = now_ + ns(t.idle);
  }
  if (due == 0) {
    timers_.disarm(c->timer);
    return;
  }
  c->sendTimer = send;
  // Pushed on in place: most requests only move their time-out later.
  if (c->timer.armed && due >= c->timer.due) {
    TimerWheel::postpone(c->timer, due);
    return;
  }
  c->timer.due = due;
  timers_.arm(c->timer);
}

void EventLoop::onTimeout(SocketConnection* c) {
  if (c->closed || c->suspended) return;
  if (c->lingering) {
    close(c);
    return;
  }
  if (c->streamTimer) {
    // Its stream may have more now: pulled at the round's end.
    queueRound(c);
    return;
  }
  if (c->sendTimer) {
    // A client that took nothing of a pending answer for the send time-out is dropped.
    close(c);
    return;
  }
  // The read side's time-out: the protocol answers it (408, or a quiet close between requests).
  if (!c->inFlight) {
    close(c);
    return;
  }
  c->expired = true;
  serve(c);
}

void EventLoop::close(SocketConnection* c) {
  if (c->closed) return;
  c->closed = true;
  timers_.disarm(c->timer);
  tracePoint(TracePoint::kClose, nullptr, c->fd);
  dropInFlight(c);
  ::close(c->fd);
  shared_.connections.fetch_sub(1);
  load_.fetch_sub(1, std::memory_order_relaxed);
  closed_.push_back(c);
}

// Everything a connection holds while bytes are in flight, its body's share
// of the budget included, gone at once.
void EventLoop::dropInFlight(SocketConnection* c) {
  if (!c->inFlight) return;
  // A waiting chain ends here only when the server stops; its frames go with it.
  c->inFlight->state.suspended = SuspendedRequest{};
  c->inFlight->ctx.reset();
  releaseReadBuffer(std::move(c->inFlight->state.buffer));
  c->inFlight.reset();
}

// After its last answer a connection is shut for writing first, and what the
// client still sends is read and dropped until it closes its end or the
// linger time passes: closing with unread input would reset the connection,
// and a reset can destroy the answer (a 413, a 503) before the client reads it.
void EventLoop::linger(SocketConnection* c) {
  dropInFlight(c);
  if (::shutdown(c->fd, SHUT_WR) != 0) {
    close(c);
    return;
  }
  c->lingering = true;
  c->sendTimer = false;
  c->streamTimer = false;
  c->timer.due = now_ + ns(shared_.timeouts.linger);
  timers_.arm(c->timer);
  dropInput(c);
}

void EventLoop::dropInput(SocketConnection* c) {
  // A bounded share of the round; a client that sends faster is read on next round.
  constexpr int kReadsPerRound = 16;
  for (int i = 0; i < kReadsPerRound; ++i) {
    ssize_t n = ::recv(c->fd, dropped_.data(), dropped_.size(), MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The client's end, or an error: nothing is left to protect.
    close(c);
    return;
  }
  queued_.push_back(c);
}

// Idle kept-alive connections close at once; the others after their answer,
// which says "Connection: close".
void EventLoop::closeIdleForDrain() {
  drained_ = true;
  for (const auto& c : open_) {
    // A lingering one ends on its own within the linger time (and may be on
    // the queued list, which must not see it freed).
    if (!c->closed && !c->suspended && !c->inFlight && !c->lingering) close(c.get());
  }
}

// Out of the list of open connections, which frees them: the last one takes
// each one's place.
void EventLoop::freeClosed() {
  if (closed_.empty()) return;
  // A connection may wait on the queued list more than once (a lingering one
  // is queued again by each read that found more); none may outlive its free.
  auto closed = [](const SocketConnection* c) { return c->closed; };
  std::erase_if(queued_, closed);
  std::erase_if(streamOn_, closed);
  for (SocketConnection* c : closed_) {
    std::uint32_t i = c->index;
    if (i + 1 != open_.size()) {
      std::swap(open_[i], open_.back());
      open_[i]->index = i;
    }
    open_.pop_back();
  }
  closed_.clear();
}

InFlight& EventLoop::inFlight(SocketConnection* c) {
  if (!c->inFlight) {
    if (!spareInFlight_.empty()) {
      c->inFlight = std::move(spareInFlight_.back());
      spareInFlight_.pop_back();
      c->inFlight->peer = SocketPeerWatch(c->fd);
    } else {
      c->inFlight = std::make_unique<InFlight>(c->fd);
    }
    InFlight& f = *c->inFlight;
    char ip[INET_ADDRSTRLEN] = "0.0.0.0";
    in_addr addr{c->ip};
    inet_ntop(AF_INET, &addr, ip, sizeof ip);
    f.state.remoteIp.assign(ip);
    f.state.draining = &shared_.draining;
    f.state.body.allowance.setBudget(&shared_.bodyBudget);
    f.state.answered = 0;
    f.headSince = 0;
    f.answeredAtHead = 0;
    f.bodySince = 0;
  }
  return *c->inFlight;
}

void EventLoop::releaseInFlight(SocketConnection* c) {
  std::unique_ptr<InFlight> f = std::move(c->inFlight);
  releaseReadBuffer(std::move(f->state.buffer));
  f->state.size = 0;
  f->output.trim(kSpareOutputBytes);
  if (spareInFlight_.size() < kSpareInFlight) spareInFlight_.push_back(std::move(f));
}

std::unique_ptr<RequestContext> EventLoop::takeContext() {
  if (spareContexts_.empty()) return std::make_unique<RequestContext>(shared_.app);
  std::unique_ptr<RequestContext> ctx = std::move(spareContexts_.back());
  spareContexts_.pop_back();
  return ctx;
}

void EventLoop::giveContext(std::unique_ptr<RequestContext> ctx) {
  if (!ctx) return;
  ctx->setPeerWatch(nullptr);
  if (spareContexts_.size() < kSpareContexts) spareContexts_.push_back(std::move(ctx));
}

void EventLoop::post(std::coroutine_handle<> handle) {
  {
    std::lock_guard hold(postMutex_);
    posted_.push_back(handle);
  }
  if (!wakeSent_.exchange(true)) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

bool EventLoop::offload(std::function<void()> work, std::coroutine_handle<> handle) {
  return shared_.pool.submit([this, work = std::move(work), handle] {
    work();
    post(handle);
  });
}

void EventLoop::stop() {
  stopping_.store(true);
  wakeSent_.store(true);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::drain() {
  drainAsked_.store(true);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::takeMessages() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
  wakeSent_.store(false);
}

void EventLoop::adopt(int fd, std::uint32_t ip) {
  load_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard hold(postMutex_);
    adopted_.emplace_back(fd, ip);
  }
  if (!wakeSent_.exchange(true)) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

void EventLoop::runPosted() {
  {
    std::lock_guard hold(postMutex_);
    if (posted_.empty() && adopted_.empty()) return;
    running_.swap(posted_);
    arriving_.swap(adopted_);
  }
  for (auto [fd, ip] : arriving_) accepted(fd, ip);
  arriving_.clear();
  for (std::coroutine_handle<> h : running_) h.resume();
  running_.clear();
}

}  // namespace http::server
