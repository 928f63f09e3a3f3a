// The real service binary (or any program) started as a child process for
// whole-process tests: its standard output and error go to files the test reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // env: "NAME=value" entries added to (or replacing those of) the test's environment;
  // "NAME=" with nothing after it removes the variable.
  ChildProcess(const std::string& program, const std::vector<std::string>& env)
      : ChildProcess(std::vector<std::string>{program}, env, nullptr) {}
  // A network namespace of the child's own, joined to a bridge of the parent's
  // namespace by a veth pair: the inner end becomes eth0 at a fixed address.
  struct Network {
    std::string bridge;
    std::string address;  // e.g. "10.231.0.11", a /24
    std::string mac;      // fixed, so that a restart at the same address is reached at once
    std::string veth;     // the outer end's name; the inner end is "<veth>i"
  };
  // argv[0] is the program; with network, the child runs in its own network namespace.
  ChildProcess(std::vector<std::string> argv, const std::vector<std::string>& env, const Network* network);
  ~ChildProcess();  // kills a child that still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits until standard output holds needle; false at the time-out or when the child ended.
  bool waitForStdout(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The exit status, 128 + signal for a signalled child, or -1 at the time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string stdoutPath_;
  std::string stderrPath_;
};

// The service binary with the database settings of a test cluster database.
std::vector<std::string> serviceEnvironment(int dbPort, const std::string& password, const std::string& dbname);

}  // namespace testing_support
