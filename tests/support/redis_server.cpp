/*
 * Runs redis-server or redis-sentinel as a child of the test process. The constructor only settles
 * the port and makes the directory; start() forks, executes the program and tries PING until it
 * answers. A positive pid_ marks a child not yet reaped, which makes a repeated start() or stop()
 * harmless. Port and directory outlast stop(), so a restart comes back at the same address.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/raw_client.h"

namespace testing_support {
namespace {

constexpr const char* kProgram = "/usr/bin/redis-server";
constexpr const char* kSentinelProgram = "/usr/bin/redis-sentinel";

bool answersPing(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char ping[] = "PING\r\n";
    char buf[16] = {};
    // A server with a password refuses the PING, and so shows it is up.
    ok = ::write(fd, ping, sizeof ping - 1) == static_cast<ssize_t>(sizeof ping - 1) && ::read(fd, buf, sizeof buf - 1) > 0 &&
         (std::string(buf).starts_with("+PONG") || std::string(buf).starts_with("-NOAUTH"));
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool haveRedisServer() {
  return ::access(kProgram, X_OK) == 0;
}

bool haveRedisSentinel() {
  return ::access(kSentinelProgram, X_OK) == 0;
}

RedisServer::RedisServer(std::string address, int port, std::vector<std::string> extraArgs)
    : address_(std::move(address)), port_(port), extraArgs_(std::move(extraArgs)), program_(kProgram) {
  // Chosen once here and not in start(), so url() is valid before the first start and stays the
  // same across restarts.
  if (port_ == 0) port_ = freeLoopbackPort();
  char tmpl[] = "/tmp/ansp-redis-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

std::unique_ptr<RedisServer> RedisServer::sentinel(std::string address, int port, const std::string& configText) {
  auto server = std::make_unique<RedisServer>(std::move(address), port);
  server->program_ = kSentinelProgram;
  server->configFile_ = server->dir_ + "/sentinel.conf";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before start() can run.
  std::ofstream(server->configFile_) << configText;
  return server;
}

RedisServer::~RedisServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool RedisServer::start() {
  if (pid_ > 0) return true;
  std::vector<std::string> args = {program_};
  if (!configFile_.empty()) args.push_back(configFile_);
  args.insert(args.end(), {"--port", std::to_string(port_), "--bind", address_, "--save", "", "--appendonly", "no",
                           "--dir", dir_, "--protected-mode", "no", "--logfile", dir_ + "/redis.log"});
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here on. Both are built
  // before the fork to keep allocation out of the child.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Keeps a crashed test from leaving a server behind. Linux ties this signal to the thread that
    // forked, so the server also dies when the thread that called start() ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    execv(program_.c_str(), argv.data());
    // Reached only if execv failed; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (answersPing(address_, port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Reaps the child, so that its process is gone and its listening port released before a restart.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace testing_support
