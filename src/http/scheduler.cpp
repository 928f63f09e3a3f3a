#include "http/scheduler.h"

#include "http/threads.h"

namespace http {
namespace {

thread_local Scheduler* tCurrent = nullptr;

}  // namespace

Scheduler* Scheduler::current() { return tCurrent; }

void Scheduler::setCurrent(Scheduler* scheduler) { tCurrent = scheduler; }

Delay::~Delay() {
  // A request ended while it waited (its connection closed at stop): the timer goes with it.
  if (scheduler_ != nullptr && node_.armed) scheduler_->disarm(node_);
}

bool Delay::await_ready() {
  if (duration_.count() <= 0) return true;
  scheduler_ = Scheduler::current();
  if (scheduler_ != nullptr) return false;
  sleepFor(duration_);
  return true;
}

void Delay::await_suspend(std::coroutine_handle<> handle) {
  node_.handle = handle;
  node_.due = steadyNs() + duration_.count();
  node_.fire = [](TimerNode& n) { static_cast<Node&>(n).handle.resume(); };
  scheduler_->arm(node_);
}

bool Offload::await_ready() {
  scheduler_ = Scheduler::current();
  if (scheduler_ != nullptr) return false;
  run_(work_);
  ran_ = true;
  return true;
}

bool Offload::await_suspend(std::coroutine_handle<> handle) {
  // Set before the work can run: the pool posts the handle back only after it.
  ran_ = true;
  if (scheduler_->offload([run = run_, work = work_] { run(work); }, handle)) return true;
  ran_ = false;
  return false;
}

}  // namespace http
