#include "support/test_server.h"

#include <cstdio>
#include <stdexcept>

#include "http/logger.h"
#include "main/middlewares.h"
#include "routers/ansprechpartner/ansprechpartner.h"

namespace testing_support {

TestServer::TestServer(const std::function<void(http::App&)>& setup) : app_(std::make_unique<http::App>()) {
  setup(*app_);
  server_ = std::make_unique<http::Server>(*app_);
  if (http::Error e = server_->bind("127.0.0.1:0")) throw std::runtime_error(e.text());
  thread_ = std::thread([this] { server_->serve(); });
}

TestServer::~TestServer() {
  server_->stop();
  thread_.join();
  server_.reset();
}

void buildServiceApp(http::App& app) {
  static http::Logger logger(stdout);
  service::RegisterMiddlewares(app);
  http::Group group = app.group("/v1/ansprechpartner");
  routers::RegisterAnsprechpartnerRouter(group, logger);
}

}  // namespace testing_support
