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
  ChildProcess(const std::string& program, const std::vector<std::string>& env);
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
