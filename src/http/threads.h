// Every thread of the service is started here, so that thread creation can be
// profiled and counted under the process's thread ceiling (thread_budget.h) in
// one place, and every sleep goes through sleepFor, which resumes after a
// signal interrupts it (the profiler delivers signals).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/errors.h"
#include "http/thread_budget.h"

namespace http {

// Starts a named thread (name up to 15 characters) that runs until fn returns,
// counted in budget while it runs. At the budget's ceiling, or when the system
// refuses a thread (EAGAIN), nothing starts and the error says why; a thread
// that cannot start is never an exception. The creating stack of a started
// thread is recorded (see threadCreateStacks).
[[nodiscard]] Error spawnDetached(std::string name, std::function<void()> fn,
                                  ThreadBudget& budget = ThreadBudget::process());
// The same for a thread the caller joins; out is left empty on failure.
[[nodiscard]] Error spawnJoinable(std::string name, std::function<void()> fn, std::thread& out,
                                  ThreadBudget& budget = ThreadBudget::process());

// Sleeps the whole duration, resuming after EINTR with the remaining time.
void sleepFor(std::chrono::nanoseconds duration);

// Optional observer of thread creation, set once at start-up before any thread
// is spawned; called on the creating thread.
using ThreadCreateHook = void (*)();
void setThreadCreateHook(ThreadCreateHook hook);

// The stacks (return addresses, innermost first, starting in the spawn
// function) that created each thread started here, in creation order.
std::vector<std::vector<void*>> threadCreateStacks();
std::size_t threadCreateCount();

}  // namespace http
