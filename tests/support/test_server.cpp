/*
 * Builds an application and serves it on a background thread of the test process.
 */
#include "support/test_server.h"

#include <cstdio>
#include <stdexcept>


namespace testing_support {

TestServer::TestServer(const std::function<void(http::App&)>& setup, int maxConnections, http::Timeouts timeouts,
                       std::size_t bodyBudget)
    : app_(std::make_unique<http::App>()) {
  setup(*app_);
  server_ = std::make_unique<http::Server>(*app_, maxConnections, timeouts, bodyBudget);
  // Bound before the thread starts, so a failure reaches the caller as an exception.
  if (http::Error e = server_->bind("127.0.0.1:0")) throw std::runtime_error(e.text());
  thread_ = std::thread([this] { server_->serve(); });
}

TestServer::~TestServer() {
  server_->stop();
  // Waits for serve() to return before the server is destroyed.
  thread_.join();
  server_.reset();
}

}  // namespace testing_support
