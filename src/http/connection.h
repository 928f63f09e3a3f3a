// Serving one connection's requests, one after another, over a Transport. The
// server drives it with a socket; tests drive it with bytes in memory, so the
// whole framing is tested without sockets. It never waits: when the bytes of
// a head or a body are not there yet, the partial request stays in the
// ConnectionState and serving returns (kPark) until more arrive; when a stage
// waits, the running request stays there too (kSuspend) and the connection's
// loop calls resumeConnection once its chain has finished.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/body_budget.h"
#include "http/request_parser.h"
#include "http/response.h"
#include "http/task.h"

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
  // Reads what is there now, never waiting.
  virtual IoResult read(char* buf, std::size_t size) = 0;
  // Takes all of data for the peer; false when the peer is gone.
  virtual bool write(std::string_view data) = 0;
  // True while the peer has more unsent output than a connection may hold:
  // no further request is read until it has taken some.
  virtual bool backlogged() const { return false; }
  // Takes a streamed body (response.h) whose head was written: it goes out,
  // framed, as the peer takes it. This one pulls it all at once, waiting in
  // place where it says kLater; false when the peer is gone.
  virtual bool stream(std::unique_ptr<BodyStream> body, bool chunked);
};

// The 4096-byte read buffer. A connection holds one only while it has unread
// bytes; idle connections give theirs back to a per-thread pool.
struct ReadBuffer {
  char data[kReadBufferSize];
};
std::unique_ptr<ReadBuffer> acquireReadBuffer();
void releaseReadBuffer(std::unique_ptr<ReadBuffer> buffer);

// A request whose body is still arriving. Its head stays in the read buffer
// (and is parsed again when more bytes come); the body grows by what arrives,
// each growth charged to the server's body budget first (allowance).
struct BodyProgress {
  bool active = false;
  bool continued = false;  // "100 Continue" sent
  BodyAllowance allowance;  // what the storage of bytes holds of the budget; freed after it
  std::string bytes;        // the body so far, decoded when chunked
  ChunkedDecoder chunked;

  // Back to no body: its storage is freed and its share of the budget given back.
  void reset();
};

// What a parked connection waits for.
enum class Wait { kNextRequest, kHead, kBody };

// A request whose chain waits: its task, and what its answer needs once the
// chain finishes. The request's views into the read buffer stay valid, as
// nothing more is read meanwhile.
struct SuspendedRequest {
  bool active = false;
  Task task;
  Framing framing;
  std::size_t consumed = 0;
  std::string leftover;  // bytes after a chunked body, copied: the chunk buffer is the thread's
};

struct ConnectionState {
  std::unique_ptr<ReadBuffer> buffer;
  std::size_t size = 0;  // bytes held in buffer
  std::string remoteIp;
  const std::atomic<bool>* draining = nullptr;  // the server's: set, each answer closes
  BodyProgress body;  // its allowance's budget is the server's
  SuspendedRequest suspended;
  std::uint64_t answered = 0;  // requests answered so far

  Wait waiting() const {
    if (body.active) return Wait::kBody;
    return size > 0 ? Wait::kHead : Wait::kNextRequest;
  }
};

// kPark: waits for more bytes; kPause: stopped by back-pressure, requests may
// be in the buffer; kClose: the connection ends after what was written;
// kSuspend: a request's chain waits (state.suspended), ctx belongs to it.
enum class Outcome { kPark, kPause, kClose, kSuspend };

// Serves requests until the transport has no more bytes for now (kPark) or is
// backlogged (kPause), or the connection must close (kClose). ctx and out are
// reused scratch. A read that fails with ETIMEDOUT (the server's time-outs)
// answers 408 mid-request and closes quietly between requests.
Outcome serveConnection(const App& app, ConnectionState& state, Transport& transport, RequestContext& ctx,
                        std::string& out);
// After a suspended request's task is ready: writes its answer (ctx is the
// request's own), then serves on as serveConnection does.
Outcome resumeConnection(const App& app, ConnectionState& state, Transport& transport, RequestContext& ctx,
                         std::string& out);

// The answer for a failed read, by the read-error table.
void writeReadError(int error, std::string& out);

}  // namespace http
