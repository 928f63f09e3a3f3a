// Shared pieces of the microbenchmarks: the service's application built in
// process and a transport that replays one request without sockets.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/app.h"
#include "http/connection.h"
#include "http/logger.h"
#include "main/middlewares.h"
#include "routers/ansprechpartner/ansprechpartner.h"

namespace bench {

inline constexpr std::string_view kGetOne =
    "GET /v1/ansprechpartner/1 HTTP/1.1\r\n"
    "Host: 127.0.0.1:3000\r\n"
    "User-Agent: bench\r\n"
    "Accept: */*\r\n"
    "\r\n";

// The production chain and routes, built once per process.
inline const http::App& serviceApp() {
  static http::Logger logger(stdout);
  static const std::unique_ptr<http::App> app = [] {
    auto a = std::make_unique<http::App>();
    main_::RegisterMiddlewares(*a);
    http::Group group = a->group("/v1/ansprechpartner");
    routers::RegisterAnsprechpartnerRouter(group, logger);
    return a;
  }();
  return *app;
}

// Hands out one request per serve pass, then "nothing yet"; keeps what is written.
class ReplayTransport final : public http::Transport {
 public:
  explicit ReplayTransport(std::string_view request) : request_(request) {}
  void rearm() { pending_ = true; }
  http::IoResult read(char* buf, std::size_t size) override {
    if (!pending_) return http::IoResult{-1, EAGAIN};
    pending_ = false;
    std::size_t n = std::min(size, request_.size());
    std::memcpy(buf, request_.data(), n);
    return {static_cast<long>(n), 0};
  }
  bool write(std::string_view data) override {
    written_ += data.size();
    return true;
  }
  std::size_t written() const { return written_; }

 private:
  std::string_view request_;
  bool pending_ = true;
  std::size_t written_ = 0;
};

// Points standard output at /dev/null while any instance is alive: the access
// log writes a line per request, which must not mix with the benchmark's report.
// Counted, so that the threads of one benchmark can each hold one.
class QuietStdout {
 public:
  QuietStdout() {
    std::lock_guard lock(mutex());
    if (count()++ > 0) return;
    std::fflush(stdout);
    saved() = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::lock_guard lock(mutex());
    if (--count() > 0) return;
    std::fflush(stdout);
    ::dup2(saved(), 1);
    ::close(saved());
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int& count() {
    static int n = 0;
    return n;
  }
  static int& saved() {
    static int fd = -1;
    return fd;
  }
};

}  // namespace bench
