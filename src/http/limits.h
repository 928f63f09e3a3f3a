// The server's limits and time-outs, in one place. The framing limits are
// fixed; the time-outs are defaults that tests may shorten (Server options).
//
// | limit                         | value       | on reaching it                          |
// |-------------------------------|-------------|-----------------------------------------|
// | connections served at once    | 262144      | 503, closed                             |
// | request line and headers      | 4096 bytes  | 431, closed                             |
// | body                          | 4194304     | 413, closed (declared: before reading)  |
// | unsent output per connection  | 64 KiB      | no further pipelined request is read    |
// | head: first byte to its end   | 30 s        | 408, closed                             |
// | body: silence between bytes   | 30 s        | 408, closed                             |
// | body: average rate after 30 s | 500 bytes/s | 408, closed                             |
// | bodies held, all connections  | 64 MiB      | 503 with Retry-After, closed            |
// | kept-alive connection idle    | 60 s        | closed quietly                          |
// | pending answer, nothing taken | 60 s        | dropped                                 |
// | after the last answer         | 2 s         | closed (its input read and dropped)     |
// | open files                    | the process | one descriptor kept back to answer 503  |
#pragma once

#include <chrono>
#include <cstddef>

namespace http {

inline constexpr int kMaxConnections = 262144;
inline constexpr std::size_t kReadBufferSize = 4096;
inline constexpr std::size_t kMaxBodySize = 4194304;
// The storage all bodies being read or served may hold together (a server
// option; tests make it smaller). A body charges its storage as it grows, so
// a declared length costs nothing until its bytes arrive.
inline constexpr std::size_t kBodyBudget = 64 << 20;

// Above this much unsent output a connection is not read from: a client that
// does not read its answers costs at most this plus one answer.
inline constexpr std::size_t kMaxPendingOutput = 65536;
// Buffers (bodies, answers) above this size are released after their request
// instead of being kept at their largest capacity for the next one.
inline constexpr std::size_t kKeptBufferBytes = 65536;

struct Timeouts {
  // From the first byte of a head to its end.
  std::chrono::milliseconds head{30000};
  // Silence while a body (or the body after "100 Continue") is awaited.
  std::chrono::milliseconds body{30000};
  // From this long after a body's start it must have come at minBodyRate
  // bytes a second on average: a trickle under the silence limit ends too.
  std::chrono::milliseconds bodyRateAfter{30000};
  std::size_t minBodyRate = 500;
  // A kept-alive connection between requests: long enough for a client to
  // reuse it after a pause, short enough that abandoned ones give their
  // descriptor back within a minute.
  std::chrono::milliseconds idle{60000};
  // A pending answer of which the client takes nothing.
  std::chrono::milliseconds send{60000};
  // After a connection's last answer, how long what the client still sends
  // (a refused body, pipelined requests) is read and dropped before the
  // close: closing with unread input resets the connection, and a reset can
  // destroy the answer before the client has read it.
  std::chrono::milliseconds linger{2000};
};

}  // namespace http
