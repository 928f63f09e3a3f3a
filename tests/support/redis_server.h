// A throw-away redis-server for tests: no persistence, on a given address and
// port (a free loopback port by default), stopped and started again at will
// on the same port. Its output goes to a log file in a temporary directory.
// Extra arguments are appended to its command line ("--requirepass", "x").
// sentinel() makes a redis-sentinel instead, from a configuration file of its
// own (which it rewrites as it learns).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class RedisServer {
 public:
  explicit RedisServer(std::string address = "127.0.0.1", int port = 0, std::vector<std::string> extraArgs = {});
  // configText: its "sentinel monitor ..." lines and any other settings.
  static std::unique_ptr<RedisServer> sentinel(std::string address, int port, const std::string& configText);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server and waits until it answers; false when it does not within 5 s.
  bool start();
  // Stops it at once (SIGKILL) and waits for it.
  void stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  std::string url(int db = 0) const { return "redis://" + address_ + ":" + std::to_string(port_) + "/" + std::to_string(db); }

 private:
  std::string address_;
  int port_ = 0;
  std::vector<std::string> extraArgs_;
  std::string program_;
  std::string configFile_;  // the first argument when set
  std::string dir_;
  pid_t pid_ = -1;
};

// True when the redis-server program is installed.
bool haveRedisServer();
// True when redis-sentinel is installed too (Debian's redis-sentinel package).
bool haveRedisSentinel();

}  // namespace testing_support
