// One event loop: a thread with its own epoll set, owning every connection
// handed to it from accept to close. A round, top-down (run()):
//
//   1. wait     epoll_wait until an event, the first timer, or at once when
//               work is queued;
//   2. events   read, parse and run the requests of ready connections; run
//               the callbacks of watched descriptors (a loop's own clients);
//               take messages posted by other threads (new connections from
//               the acceptor, resumed requests, drain, stop);
//   3. resume   requests whose awaited key, pool work or Redis reply came;
//   4. timers   time-outs (408, quiet close, drop) and delays of waiting
//               requests;
//   5. finish   chains that finished write their answers and serve on;
//   6. write    the round's log lines, whole (round_output.h);
//   7. send     then the round's answers, and streamed bodies pulled while
//               their output has room; each connection is re-armed with
//               its next time-out, or closed;
//   8. free     what was closed in the round.
//
// Connections are registered once, edge-triggered for input and output, so a
// request costs no epoll_ctl. A connection's events name it directly; one
// closed during a round is freed only at the round's end, so a later event of
// the same round never reaches freed memory.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/body_budget.h"
#include "http/errors.h"
#include "http/limits.h"
#include "http/scheduler.h"
#include "http/server/round_output.h"
#include "http/server/socket_connection.h"
#include "http/server/timer_wheel.h"

namespace http {
class App;
}

namespace http::server {

class BlockingPool;

// What the loops of one server share; fixed while they run, but for the atomics.
struct LoopShared {
  LoopShared(const App& a, Timeouts t, int max, std::size_t budget, BlockingPool& p)
      : app(a), timeouts(t), maxConnections(max), bodyBudget(budget), pool(p) {}
  const App& app;
  const Timeouts timeouts;
  const int maxConnections;
  BodyBudget bodyBudget;  // of every connection's body; atomic
  BlockingPool& pool;
  std::atomic<bool> draining{false};  // read by each connection's keep-alive decision
  std::atomic<int> connections{0};    // open in all loops together, counted by the acceptor
};

class EventLoop final : public Scheduler {
 public:
  explicit EventLoop(LoopShared& shared);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Registers the wake-up descriptor in the epoll set (both made by the constructor).
  Error open();
  // Rounds until stop(); returns epoll's failure, if that ended it.
  Error run();
  // Any thread.
  void stop();
  void drain();
  // Any thread: a connection the acceptor took, for this loop from now on.
  void adopt(int fd, std::uint32_t ip);
  // Connections this loop owns or has been handed, for the acceptor's choice.
  int load() const { return load_.load(std::memory_order_relaxed); }

  // Scheduler
  void post(std::coroutine_handle<> handle) override;
  void arm(TimerNode& node) override { timers_.arm(node); }
  void disarm(TimerNode& node) override { timers_.disarm(node); }
  bool offload(std::function<void()> work, std::coroutine_handle<> handle) override;
  Error watch(FdWatch& w) override;
  void unwatch(FdWatch& w) override;
  void keep(std::shared_ptr<void> object) override { kept_.push_back(std::move(object)); }

 private:
  static constexpr int kEvents = 256;

  void handleEvents(epoll_event* events, int n);
  void accepted(int fd, std::uint32_t ip);
  void onEvent(SocketConnection* c, std::uint32_t events);
  void takeMessages();
  void runPosted();
  void finishResumed();
  void serveQueued();
  void endRound();
  void closeIdleForDrain();
  void freeClosed();

  void serve(SocketConnection* c);
  void afterServe(SocketConnection* c, Outcome outcome, std::unique_ptr<RequestContext>& used);
  void onTimeout(SocketConnection* c);
  void sendAndRearm(SocketConnection* c);
  SocketOutput::Sent pump(SocketConnection* c, InFlight& f);
  void rearm(SocketConnection* c);
  void queueRound(SocketConnection* c);
  void close(SocketConnection* c);
  void dropInFlight(SocketConnection* c);
  void linger(SocketConnection* c);
  void dropInput(SocketConnection* c);
  static void chainDone(void* connection);

  InFlight& inFlight(SocketConnection* c);
  void releaseInFlight(SocketConnection* c);
  std::unique_ptr<RequestContext> takeContext();
  void giveContext(std::unique_ptr<RequestContext> ctx);
  int waitMs() const;

  LoopShared& shared_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::int64_t now_ = 0;
  TimerWheel timers_;
  RoundOutput round_;
  Error failed_;  // epoll's failure
  bool drained_ = false;  // the drain was carried out here
  TimerNode memoryRelease_;

  std::unique_ptr<RequestContext> ctx_;  // the context of requests that do not wait
  std::vector<std::unique_ptr<RequestContext>> spareContexts_;
  std::vector<std::unique_ptr<InFlight>> spareInFlight_;
  std::string scratch_;
  std::array<char, 16384> dropped_;  // where a lingering connection's input goes
  // The events of the current round not yet handled, so that unwatch() can drop a watch's.
  epoll_event* pending_ = nullptr;
  int pendingCount_ = 0;
  std::vector<std::shared_ptr<void>> kept_;  // keep(): ends with the loop, after its connections
  // Open connections, and those closed in this round until its end.
  std::vector<std::unique_ptr<SocketConnection>> open_;
  std::vector<SocketConnection*> round_list_;  // to send and re-arm at the round's end
  std::vector<SocketConnection*> queued_;      // paused ones to serve in the next round
  std::vector<SocketConnection*> streamOn_;    // streams that used their round's share
  std::vector<SocketConnection*> resumed_;     // whose chains finished
  std::vector<SocketConnection*> closed_;      // to free at the round's end

  // Posted by other threads; guarded by postMutex_.
  std::mutex postMutex_;
  std::vector<std::coroutine_handle<>> posted_;
  std::vector<std::pair<int, std::uint32_t>> adopted_;
  std::vector<std::coroutine_handle<>> running_;  // the loop's copies of the two
  std::vector<std::pair<int, std::uint32_t>> arriving_;
  std::atomic<int> load_{0};
  std::atomic<bool> wakeSent_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> drainAsked_{false};
};

}  // namespace http::server
