// Every thread of the service is started here, so that thread creation can be
// profiled in one place, and every sleep goes through sleepFor, which resumes
// after a signal interrupts it (the profiler delivers signals).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace http {

// Starts a named thread (name up to 15 characters) that runs until fn returns.
// The creating stack is recorded (see threadCreateStacks).
void spawnDetached(std::string name, std::function<void()> fn);
std::thread spawnJoinable(std::string name, std::function<void()> fn);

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
