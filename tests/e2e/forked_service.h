// The production chain and routes served by a child process of the test, on a
// free loopback port, with the child's standard output and open-files limit
// chosen by the test. Being a process of its own, it can be starved of
// descriptors, watched for its memory and killed without harming the test.
// Fork happens before the test starts any thread of its own (ctest runs each
// test in a fresh process).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "http/app.h"
#include "http/server/server.h"
#include "main/memory_release_hook.h"
#include "support/test_server.h"

namespace e2e {

struct ForkOptions {
  int stdoutFd = -1;  // becomes the child's standard output; -1 keeps the test's
  bool closeStdout = false;
  int stderrFd = -1;   // becomes the child's standard error; -1 keeps the test's
  long openFiles = 0;  // the child's RLIMIT_NOFILE; 0 keeps the test's
  long processes = 0;  // the child's RLIMIT_NPROC; 0 keeps the test's
};

class ForkedService {
 public:
  explicit ForkedService(const ForkOptions& options,
                         const std::function<void(http::App&)>& extra = {}) {
    int ports[2];
    if (pipe(ports) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      runChild(options, extra, ports[1]);
    }
    ::close(ports[1]);
    int port = 0;
    if (::read(ports[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) port = 0;
    ::close(ports[0]);
    port_ = port;
  }
  ~ForkedService() { stop(); }
  ForkedService(const ForkedService&) = delete;
  ForkedService& operator=(const ForkedService&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // True while the child runs (it never ends by itself).
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitStatus_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // The child's resident set in kB, 0 when it is gone.
  long rssKb() const { return statusField("VmRSS:"); }
  // The child's threads, 0 when it is gone.
  long threads() const { return statusField("Threads:"); }
  // Open descriptors of the child.
  int openFds() const {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &exitStatus_, 0);
      pid_ = -1;
    }
  }
  int exitStatus() const { return exitStatus_; }

 private:
  // A number of /proc/<pid>/status, by its label.
  long statusField(const std::string& label) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string word;
    while (in >> word) {
      if (word == label) {
        long value = 0;
        in >> value;
        return value;
      }
    }
    return 0;
  }

  [[noreturn]] static void runChild(const ForkOptions& options,
                                    const std::function<void(http::App&)>& extra, int portFd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that crashed
    if (options.openFiles > 0) {
      rlimit limit{static_cast<rlim_t>(options.openFiles), static_cast<rlim_t>(options.openFiles)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.processes > 0) {
      rlimit limit{static_cast<rlim_t>(options.processes), static_cast<rlim_t>(options.processes)};
      setrlimit(RLIMIT_NPROC, &limit);
    }
    if (options.stdoutFd >= 0) dup2(options.stdoutFd, 1);
    if (options.closeStdout) ::close(1);
    if (options.stderrFd >= 0) dup2(options.stderrFd, 2);
    main_::installMemoryReleaseHook();
    http::App app;
    testing_support::buildServiceApp(app);
    if (extra) extra(app);
    http::Server server(app);
    int port = 0;
    if (!server.bind("127.0.0.1:0")) port = server.port();
    [[maybe_unused]] ssize_t n = ::write(portFd, &port, sizeof port);
    ::close(portFd);
    if (port != 0) (void)server.serve();
    _exit(3);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int exitStatus_ = 0;
};

}  // namespace e2e
