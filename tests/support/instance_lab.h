// Several service instances behind a real load balancer, on this machine
// only: the test process moves into a network namespace of its own (so it
// never touches the host's network), makes a bridge there, and starts each
// instance in a further namespace joined to the bridge by a veth pair, so
// that every instance listens on port 3000 as the service always does.
// Redis listens on the bridge address; HAProxy listens on the loopback of the
// test's namespace and spreads requests round-robin over the instances, with
// an HTTP health check. PostgreSQL is reached through its unix socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A program started with arguments, optionally in a network namespace of its
// own; its standard output and error go to files.
class LabProcess {
 public:
  struct Network {
    std::string bridge;   // the bridge in the parent's namespace
    std::string address;  // the address inside, e.g. "10.231.0.11"
    std::string mac;      // fixed, so that a restart at the same address is reached at once
    std::string veth;     // the host end's name; the inner end is "<veth>i"
  };
  LabProcess(std::vector<std::string> argv, const std::vector<std::string>& env, const Network* network);
  ~LabProcess();  // kills a process that still runs
  LabProcess(const LabProcess&) = delete;
  LabProcess& operator=(const LabProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  std::string stdoutText() const;
  std::string stderrText() const;
  bool waitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  void signal(int sig);
  // The exit status, 128 + signal for a signalled process, or -1 at the time-out.
  int wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string stdoutPath_;
  std::string stderrPath_;
};

class InstanceLab {
 public:
  // Moves the calling process into a fresh network namespace; false (with
  // why) when namespaces cannot be made here.
  static bool enterPrivateNetwork(std::string& why);

  // The bridge, Redis, PostgreSQL and HAProxy for instances at the given
  // addresses (last octets on 10.231.0.0/24). Fails the test when one of them
  // does not come up.
  explicit InstanceLab(std::vector<int> instanceOctets);
  ~InstanceLab();

  static constexpr const char* kBridgeAddress = "10.231.0.1";
  static constexpr int kBalancerPort = 8080;
  std::string instanceAddress(int octet) const { return "10.231.0." + std::to_string(octet); }
  std::string redisUrl() const;
  // HAProxy's notices: health-check changes and servers going up or down.
  std::string balancerLog() const;

  // Starts (or restarts) the instance with extra environment entries; waits for its banner.
  std::unique_ptr<LabProcess> startInstance(int octet, const std::vector<std::string>& env);
  void stopRedis();
  bool startRedis();
  // Waits until the instance answers and the balancer's health check has seen it up.
  bool waitUntilServing(int octet, std::chrono::milliseconds timeout);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  int generation_ = 0;
};

// Access-log lines of a method and path in a process's standard output.
int countLogLines(const std::string& stdoutText, std::string_view method, std::string_view path);

}  // namespace testing_support
