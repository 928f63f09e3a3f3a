// An accepted connection as the server keeps it: its socket, its partial
// request, its unsent output and its time-out. Owned by the server's list of
// open connections; at any moment either parked in the epoll set or held by
// exactly one worker (its slot's claim word, connection_slots.h), which alone
// touches the fields that are not atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

#include "http/connection.h"
#include "http/socket_output.h"

namespace http {

// The clock of the time-outs: steady nanoseconds.
inline std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct OpenConnection {
  int fd = -1;
  std::uint32_t slot = 0;          // in the server's ConnectionSlots
  std::uint64_t generation = 0;    // of the slot, while this connection is in it
  std::uint32_t events = 0;        // the events it is registered for; 0 before it is
  ConnectionState state;
  SocketOutput output;
  bool closeAfterOutput = false;  // the last answer closes the connection
  bool paused = false;            // stopped by back-pressure with requests maybe unread
  // The peer's end or an error was reported with an event: a short read no
  // longer says the socket is empty, as that report comes only once.
  bool hungUp = false;
  // When what it waits for is overdue (steady ns; 0 none). Set by the holder
  // before parking; the supervisor takes it (compare-exchange) when it passes,
  // marks the connection expired and shuts the socket's reading side, so the
  // next holder reads an end and answers the time-out.
  std::atomic<std::int64_t> deadline{0};
  std::atomic<bool> expired{false};
  std::int64_t headSince = 0;          // first byte of the head being awaited; 0 none
  std::uint64_t answeredAtHead = 0;    // state.answered when that head began
  std::list<std::unique_ptr<OpenConnection>>::iterator self;  // its place in the open list
};

}  // namespace http
