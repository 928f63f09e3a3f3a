#include "main/drain.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "http/threads.h"

namespace main_ {
namespace {

sigset_t drainSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A closed terminal (the run script passes its SIGHUP on) must not cut the
  // requests in flight either.
  sigaddset(&set, SIGHUP);
  return set;
}

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void stderrLine(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

Drain::Drain(std::chrono::seconds limit) : limit_(limit) {
  sigset_t set = drainSignals();
  // Threads started later inherit the mask, so only the signalfd sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
}

Drain::~Drain() {
  if (watcher_.joinable()) {
    std::uint64_t one = 1;
    // Makes the eventfd readable, which wakes the watcher from a poll without timeout. The join
    // must come before the closes below, as the thread still uses both descriptors until it
    // returns.
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    watcher_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

http::Error Drain::watch(http::Server& server) {
  if (signalFd_ < 0 || stopFd_ < 0) return http::makeError(std::string("signalfd: ") + std::strerror(errno));
  return http::spawnJoinable("drain-watcher", [this, &server] {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the signal, so a stop request ends the thread even when both descriptors are
      // ready.
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      // The time goes in before the number: requested() tests the number, so whoever sees it set
      // also finds the time. Both precede drain(), so they are in place when draining makes
      // serve() return.
      signalledAt_.store(steadyNs());
      signal_.store(static_cast<int>(info.ssi_signo));
      server.drain();
      // A second signal changes nothing: the limit already bounds the drain.
    }
  }, watcher_);
}

void Drain::finish(http::Server& server) {
  // The deadline counts from the signal, not from this call: with a limit of 30 s and a call 2 s
  // after the signal, 28 s remain.
  auto since = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(signalledAt_.load()));
  bool empty = server.waitDrained(since + limit_);
  double took = static_cast<double>(steadyNs() - signalledAt_.load()) / 1e9;
  char text[160];
  if (empty) {
    std::snprintf(text, sizeof text, "drained after %s in %.2f s, exiting", strsignal(signal_.load()), took);
  } else {
    std::snprintf(text, sizeof text, "drain limit of %lld s reached after %s with %d connections open, exiting",
                  static_cast<long long>(limit_.count()), strsignal(signal_.load()), server.openConnections());
  }
  stderrLine(text);
}

}  // namespace main_
