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

#include "support/child_process.h"

namespace testing_support {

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
  std::unique_ptr<ChildProcess> startInstance(int octet, const std::vector<std::string>& env);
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
