// The in-memory twin of TestServer and RawClient, for stage tests whose point
// is not the socket: the same bytes in and RawResponses out, served by the real
// connection code (parser, chain, writer) in the calling thread, over a
// transport in memory. Sending serves every request the bytes complete.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/app.h"
#include "http/connection.h"
#include "http/request_context.h"
#include "support/raw_client.h"

namespace testing_support {

// An application built by setup, for ChainClients; binds nothing.
class ChainServer {
 public:
  explicit ChainServer(const std::function<void(http::App&)>& setup);
  http::App& app() { return *app_; }
  const http::App& app() const { return *app_; }

 private:
  std::unique_ptr<http::App> app_;
};

// One connection to an application, as if from the loopback address.
class ChainClient {
 public:
  explicit ChainClient(const http::App& app);
  explicit ChainClient(const ChainServer& server) : ChainClient(server.app()) {}
  ~ChainClient();
  ChainClient(const ChainClient&) = delete;
  ChainClient& operator=(const ChainClient&) = delete;

  void send(std::string_view bytes);
  // The next answer written so far; status 0 when there is none (complete).
  RawResponse read(bool head = false);
  RawResponse roundTrip(std::string_view bytes, bool head = false) {
    send(bytes);
    return read(head);
  }
  // True when the connection code ended the connection.
  bool closedByPeer() const { return closed_; }

 private:
  class Pipe;
  const http::App& app_;
  std::unique_ptr<Pipe> pipe_;
  http::ConnectionState state_;
  http::RequestContext ctx_;
  std::string scratch_;
  bool closed_ = false;
};

}  // namespace testing_support
