/*
 * Builds a small cluster on one machine: a bridge, a Redis server on the bridge's address, a
 * PostgreSQL database and HAProxy in front of several service processes. Each instance runs in its
 * own network namespace, attached to the bridge, and shares the database and Redis with the
 * others. Enter the private network first, then construct the lab, start instances and wait until
 * each is serving. Tests can then stop Redis or single instances while requests pass through the
 * balancer.
 */
#include "support/instance_lab.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"
#include "support/redis_server.h"

namespace testing_support {
namespace {

// mkstemp replaces the X characters in place and creates the file, so the name is reserved. The
// descriptor is closed because callers need only the path.
std::string tempFile(const char* tag) {
  std::string pattern = std::string("/tmp/ansp-lab-") + tag + "-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  return pattern;
}

// The command goes through the shell and the redirection is appended to its text, so pass a single
// simple command. True means exit status 0.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Interface names belong to a network namespace, so a fixed name does not clash with the host's
// interfaces.
constexpr const char* kBridge = "anspbr0";

}  // namespace

struct InstanceLab::Parts {
  std::vector<int> octets;
  std::unique_ptr<RedisServer> redis;
  std::string dbname;
  std::string haproxyConfig;
  std::unique_ptr<ChildProcess> haproxy;
};

// unshare moves only the calling thread; threads and processes it creates later inherit the new
// namespace. Call this before starting anything that must be inside. It needs privileges, so a
// refusal is reported in why instead of failing the test here.
bool InstanceLab::enterPrivateNetwork(std::string& why) {
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::string("cannot make a network namespace here (unshare: ") + std::strerror(errno) + ")";
    return false;
  }
  if (!run("ip link set lo up")) {
    why = "the ip command (iproute2) failed in the new namespace";
    return false;
  }
  return true;
}

InstanceLab::InstanceLab(std::vector<int> instanceOctets) : parts_(std::make_unique<Parts>()) {
  parts_->octets = std::move(instanceOctets);
  static int labs = 0;  // labs of this test process, each with its own database
  // The process id separates test processes running at the same time, the counter separates labs
  // within one: the first lab of process 4242 gets "several_instances_4242_1".
  parts_->dbname = "several_instances_" + std::to_string(getpid()) + "_" + std::to_string(++labs);
  // A fixed address: a bridge would otherwise take the lowest of its ports' addresses, and
  // change it when an instance's port goes, leaving the others' neighbour entries wrong.
  EXPECT_TRUE(run(std::string("ip link add ") + kBridge + " address 02:00:0a:e7:00:01 type bridge") &&
              run(std::string("ip addr add ") + kBridgeAddress + "/24 dev " + kBridge) &&
              run(std::string("ip link set ") + kBridge + " up"))
      << "bridge";
  // Redis listens on the bridge's address because instances in other namespaces cannot reach this
  // one's loopback. The bridge must therefore be up already.
  parts_->redis = std::make_unique<RedisServer>(kBridgeAddress, 6379);
  EXPECT_TRUE(parts_->redis->start()) << "redis-server on " << kBridgeAddress;
  sharedPostgres().createDatabase(parts_->dbname);
  // With fall 1 and rise 1 a single health check, made every 100 ms, takes a server out or brings
  // it back. The case adjustments listed under global reach the client only through the frontend's
  // h1-case-adjust-bogus-client option.
  std::string config =
      // The test's raw client reads header names as sent; HAProxy sends them in lower case.
      "global\n  maxconn 4096\n  h1-case-adjust content-length Content-Length\n"
      "  h1-case-adjust connection Connection\n  h1-case-adjust x-request-id X-Request-Id\n  log stderr format raw local0 notice\n"
      "defaults\n  mode http\n  log global\n  option log-health-checks\n  timeout connect 500ms\n  timeout client 30s\n  timeout server 30s\n"
      // A request refused by a draining instance goes to the other one; a POST may be sent
      // twice, which its idempotency key makes safe.
      "  retries 3\n  option redispatch 1\n  retry-on conn-failure empty-response response-timeout\n"
      "frontend front\n  bind 127.0.0.1:" + std::to_string(kBalancerPort) +
      "\n  option h1-case-adjust-bogus-client\n  default_backend instances\n"
      "backend instances\n  balance roundrobin\n  option httpchk GET /v1/ansprechpartner/1\n"
      "  http-check expect status 200\n  default-server inter 100ms fall 1 rise 1 pool-purge-delay 500ms\n";
  // Every octet is listed here, before any instance runs; octet 11 becomes server "i11" on port
  // 3000. An octet not given to the constructor gets no traffic from the balancer.
  for (int octet : parts_->octets) {
    config += "  server i" + std::to_string(octet) + " " + instanceAddress(octet) + ":3000 check\n";
  }
  parts_->haproxyConfig = tempFile("haproxy");
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before HAProxy reads it.
  std::ofstream(parts_->haproxyConfig) << config;
  // "-db" keeps HAProxy in the foreground, so the child's process id stays the balancer's and its
  // log arrives on the captured standard error.
  parts_->haproxy = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", parts_->haproxyConfig}, std::vector<std::string>{},
      nullptr);
  bool listening = false;
  // Up to 100 tries with 20 ms between them, about two seconds. A connection shows only that the
  // frontend accepts, not that an instance is behind it.
  for (int i = 0; i < 100 && !listening; ++i) {
    listening = RawClient(kBalancerPort).connected();
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(listening) << "haproxy:\n" << parts_->haproxy->stderrText();
}

// Ends the balancer before its configuration file is removed; Redis goes with the remaining parts.
InstanceLab::~InstanceLab() {
  parts_->haproxy.reset();
  unlink(parts_->haproxyConfig.c_str());
}

std::string InstanceLab::balancerLog() const { return parts_->haproxy->stderrText(); }

std::string InstanceLab::redisUrl() const { return parts_->redis->url(0); }

// The same server object is stopped and started again, with its fixed address and port, so the URL
// given to running instances stays valid.
void InstanceLab::stopRedis() { parts_->redis->stop(); }
bool InstanceLab::startRedis() { return parts_->redis->start(); }

std::unique_ptr<ChildProcess> InstanceLab::startInstance(int octet, const std::vector<std::string>& extraEnv) {
  PostgresServer& pg = sharedPostgres();
  // DB_HOST is a directory, so the database is reached through a Unix socket in the file system,
  // which works across network namespaces.
  std::vector<std::string> env = {"DB_HOST=" + pg.socketDirectory(), "DB_PORT=" + std::to_string(pg.port()),
                                  "DB_PASSWORD=" + pg.password(),    "DB_NAME=" + parts_->dbname,
                                  "DB_USER=tivor",                   "IDEMPOTENCY_REDIS_URL=" + redisUrl()};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  char mac[32];
  // The octet becomes the last byte in hexadecimal: 11 gives "02:00:0a:e7:00:0b". Octet 1 would
  // repeat the bridge's own address.
  std::snprintf(mac, sizeof mac, "02:00:0a:e7:00:%02x", octet);
  // The generation gives each start a new interface name, for example lab11g1 and then lab11g2, so
  // a restart does not collide with a predecessor's interface that is still being removed.
  ChildProcess::Network network{kBridge, instanceAddress(octet), mac,
                              "lab" + std::to_string(octet) + "g" + std::to_string(++generation_)};
  auto process = std::make_unique<ChildProcess>(std::vector<std::string>{ANSP_BINARY}, env, &network);
  EXPECT_TRUE(process->waitForStdout("└", std::chrono::seconds(30)))
      << "instance " << octet << ":\n" << process->stdoutText() << process->stderrText();
  return process;
}

bool InstanceLab::waitUntilServing(int octet, std::chrono::milliseconds timeout) {
  // Health checks run every 100 ms with rise 1: a few intervals after the instance answers
  // a direct request, the balancer sends it requests too.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    RawClient client(3000, instanceAddress(octet).c_str());
    bool answers = client.connected() &&
                   client.roundTrip("GET /v1/ansprechpartner/1 HTTP/1.1\r\nHost: lab\r\n\r\n").status == 200;
    if (answers) {
      // Four check intervals, spent on top of the time-out if the instance answers late.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int countLogLines(const std::string& text, std::string_view method, std::string_view path) {
  // The separators on both sides make the whole field match: "/v1/a" does not count a line for
  // "/v1/ab".
  std::string needle = " | " + std::string(method) + " | " + std::string(path) + " | ";
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace testing_support
