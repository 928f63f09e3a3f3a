// Runs requests through an application's chain in-process, without sockets:
// the request is put into a RequestContext as the parser would leave it and
// dispatched; the answer comes back as plain values. Also captures standard
// output for tests of what the chain logs there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/app.h"

namespace testing_support {

struct ChainRequest {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  ChainRequest(std::string method = "GET", std::string target = "/", Headers headers = {},
               std::string remoteIp = "192.0.2.10")
      : method(std::move(method)),
        target(std::move(target)),
        headers(std::move(headers)),
        remoteIp(std::move(remoteIp)) {}

  std::string method;
  std::string target;
  Headers headers;
  std::string remoteIp;  // empty: the connection has no IP address
};

struct ChainResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, in order
  std::string body;
  std::string requestIdLocal;  // locals["requestid"]

  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

ChainResponse runChain(const http::App& app, const ChainRequest& request);

// Points standard output (the descriptor) at a temporary file until finish().
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Restores standard output and returns what was written meanwhile.
  std::string finish();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// The lines of text, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);
// The parts of text between separators.
std::vector<std::string> splitFields(const std::string& text, std::string_view separator);

}  // namespace testing_support
