// An application served in-process on a free loopback port, for tests.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "http/app.h"
#include "http/server/server.h"

namespace testing_support {

class TestServer {
 public:
  // Builds the application with setup, then serves it until destroyed.
  explicit TestServer(const std::function<void(http::App&)>& setup, int maxConnections = http::kMaxConnections,
                      http::Timeouts timeouts = {}, std::size_t bodyBudget = http::kBodyBudget);
  ~TestServer();
  int port() const { return server_->port(); }
  http::App& app() { return *app_; }
  const http::Server& server() const { return *server_; }

 private:
  std::unique_ptr<http::App> app_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// The production application: the chain and the contact-person routes.
void buildServiceApp(http::App& app);

}  // namespace testing_support
