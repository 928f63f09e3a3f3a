// A TCP listener on loopback that plays a server it is not: it reads once
// from each connection, writes the answer it holds at that moment (none:
// nothing) and closes. Another server on a Redis port, or a sentinel whose
// view is out of date.
#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void setAnswer(std::string answer);
  int port() const { return port_; }

 private:
  std::string current();

  int port_;
  int listener_ = -1;
  std::mutex mutex_;  // guards answer_
  std::string answer_;
  std::thread acceptor_;
};

}  // namespace testing_support
