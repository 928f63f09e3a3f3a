// A response body produced as the client takes it, for answers too large to
// hold whole (a symbol look-up, a trace being recorded). A handler hands one
// to its RequestContext (streamBody); the server writes the head, then pulls
// the body piece by piece whenever the connection's output has room, so a
// client that reads slowly or not at all holds at most the server's pending
// limit of it. The body is sent with Content-Length when its size is known,
// else chunked (RFC 9112 7.1), or to the connection's close for HTTP/1.0.
//
// A stream belongs to the connection's loop once the chain has returned: it is
// pulled on that thread and destroyed there, at its end or when the connection
// closes (the client left, or the send time-out dropped it).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http {

class BodyStream {
 public:
  enum class Next {
    kMore,   // more follows at once
    kLater,  // nothing now: pull again after retryIn()
    kEnd,    // the body is complete
  };
  virtual ~BodyStream() = default;
  // Appends about room bytes of the body to out (a little more is fine, none
  // at kLater or at the end).
  virtual Next pull(std::string& out, std::size_t room) = 0;
  virtual std::chrono::milliseconds retryIn() const { return std::chrono::milliseconds(10); }
  // The whole body's size when known before the first byte.
  virtual std::optional<std::size_t> length() const { return std::nullopt; }
};

// Appends piece to out as it goes on the wire: one chunk when chunked, else as it is.
void appendFramed(std::string_view piece, bool chunked, std::string& out);

// Pulls the next piece of body and appends it to out as it goes on the wire:
// one chunk when chunked (the last chunk at the end), else the bytes as they are.
BodyStream::Next pullFramed(BodyStream& body, bool chunked, std::string& out, std::size_t room);

}  // namespace http
