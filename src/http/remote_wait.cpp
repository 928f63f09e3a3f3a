#include "http/remote_wait.h"

#include "http/server.h"
#include "http/thread_budget.h"

namespace http {
namespace {

thread_local Server* tServer = nullptr;

// Enough requests in flight to hide a loopback or LAN round trip behind the
// work of the others, without crowding the CPUs with threads.
constexpr int kWorkersPerCpuForRemoteWaits = 16;

}  // namespace

void setRemoteWaitServer(Server* server) { tServer = server; }

void beforeRemoteWait() {
  if (tServer != nullptr) tServer->remoteWaitBegins();
}

// A worker idle in epoll takes what comes while this one waits; when there is
// none, an idle one beside the epoll set goes into it, and only when there is
// no idle worker at all one more starts (a thread that cannot start leaves the
// pool as it is).
// Safe from a worker: the caller is still counted in workers_, so the
// destructor's wait for the workers covers the new one, which ends at its
// first look at stopping_.
void Server::remoteWaitBegins() {
  if (polling_.load(std::memory_order_relaxed) > 0 || stopping_.load()) return;
  if (followers_.wakeOne()) return;
  if (workers_.load(std::memory_order_relaxed) >= kWorkersPerCpuForRemoteWaits * minWorkers_) return;
  ThreadBudget& budget = ThreadBudget::process();
  if (4L * (budget.live() + budget.blocking()) >= 3L * budget.ceiling()) return;
  (void)spawnWorker();
}

}  // namespace http
