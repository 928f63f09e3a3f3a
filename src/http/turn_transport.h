// The Transport a worker serves a connection through for one turn: reads the
// socket without waiting (an end read after the server shut the reading side
// for a time-out reads as ETIMEDOUT), keeps what is written for the batch's
// OrderedOutput, and reports back-pressure from the connection's unsent output.
#pragma once

#include <string>

#include "http/connection.h"
#include "http/open_connection.h"

namespace http {

class TurnTransport final : public Transport {
 public:
  TurnTransport(OpenConnection& connection, std::string& out) : c_(connection), out_(out) {}

  IoResult read(char* buf, std::size_t size) override;
  bool write(std::string_view data) override {
    out_.append(data);
    return true;
  }
  bool backlogged() const override { return c_.output.pending() + out_.size() > kMaxPendingOutput; }

 private:
  OpenConnection& c_;
  std::string& out_;
  bool drained_ = false;
};

}  // namespace http
