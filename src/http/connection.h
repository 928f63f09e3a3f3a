// Serving one connection's requests, one after another, over a Transport. The
// server drives it with a socket; tests drive it with bytes in memory, so the
// whole framing is tested without sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/request_parser.h"

namespace http {

class App;
class RequestContext;

struct IoResult {
  long bytes = 0;  // > 0 read; 0 the peer closed
  int error = 0;   // errno of a failed read; EAGAIN when nothing is there yet
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Reads what is there; with wait, blocks until something is.
  virtual IoResult read(char* buf, std::size_t size, bool wait) = 0;
  // Writes all of data; false when the peer is gone.
  virtual bool write(std::string_view data) = 0;
};

// The 4096-byte read buffer. A connection holds one only while it has unread
// bytes; idle connections give theirs back to a per-thread pool.
struct ReadBuffer {
  char data[kReadBufferSize];
};
std::unique_ptr<ReadBuffer> acquireReadBuffer();
void releaseReadBuffer(std::unique_ptr<ReadBuffer> buffer);

struct ConnectionState {
  std::unique_ptr<ReadBuffer> buffer;
  std::size_t size = 0;  // bytes held in buffer
  std::string remoteIp;
  const std::atomic<bool>* draining = nullptr;  // the server's: set, each answer closes
};

enum class Outcome { kPark, kClose };

// Serves requests until the transport has no more bytes for now (kPark) or
// the connection must close (kClose). ctx and out are reused scratch.
Outcome serveConnection(const App& app, ConnectionState& state, Transport& transport, RequestContext& ctx,
                        std::string& out);

// The answer for a failed read, by the read-error table.
void writeReadError(int error, std::string& out);

}  // namespace http
