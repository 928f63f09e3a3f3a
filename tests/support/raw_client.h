// A raw-socket HTTP client for tests: exact bytes out, the answer's headers in
// order with their exact names back.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct RawResponse {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // the exact bytes of this answer

  // The first value of a header (exact name); empty when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

// Takes one answer off the front of pending; more() appends bytes to pending
// and says whether any came. On a missing or cut answer, status stays 0.
RawResponse takeResponse(std::string& pending, bool head, const std::function<bool()>& more);

class RawClient {
 public:
  explicit RawClient(int port, const char* host = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // Reads one answer; head=true for the answer to a HEAD request (no body).
  // On time-out or a closed connection, status stays 0.
  RawResponse read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  RawResponse roundTrip(std::string_view bytes, bool head = false) {
    send(bytes);
    return read(head);
  }
  // True when the server closed the connection (reads EOF within the time-out).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything until the peer closes or the time-out.
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void shutdownWrite();
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// A loopback port that nothing listens on right now (bound and released).
int freeLoopbackPort();

// A GET (or other method) request with the given extra header lines.
std::string request(std::string_view method, std::string_view target,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
                    std::string_view body = {});

}  // namespace testing_support
