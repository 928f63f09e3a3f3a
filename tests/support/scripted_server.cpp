/*
 * Answers loopback connections one at a time on a background thread. The answer is fetched under
 * the mutex after the client's bytes arrive, so setAnswer() also affects a connection that is open
 * but has sent nothing yet.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/raw_client.h"

namespace testing_support {

ScriptedServer::ScriptedServer(std::string first) : port_(freeLoopbackPort()), answer_(std::move(first)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(listener_, 8), 0);
  acceptor_ = std::thread([this] {
    for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      char buf[512];
      // A client that closes without sending gets no answer.
      std::string reply = ::read(fd, buf, sizeof buf) > 0 ? current() : std::string();
      if (!reply.empty()) (void)!::write(fd, reply.data(), reply.size());
      ::close(fd);
    }
  });
}

// On Linux the shutdown makes the blocked accept() fail, which ends the thread's loop. The
// descriptor is closed only after the join, while no thread uses it.
ScriptedServer::~ScriptedServer() {
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
}

void ScriptedServer::setAnswer(std::string answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::string ScriptedServer::current() {
  std::lock_guard lock(mutex_);
  return answer_;
}

}  // namespace testing_support
