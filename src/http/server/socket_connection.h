// An accepted connection as its loop keeps it. Idle between requests it is
// this small struct alone: its socket, its timer, its place in the loop's
// list, which owns it. While bytes are in flight (a request arriving, running or being
// answered) it also has an InFlight, taken from the loop's spares and given
// back when the connection is idle again, so an idle connection costs no
// buffer.
//
// Ownership: one loop, from accept to close. Only that loop's thread reads,
// parses, runs the chain, writes, arms the timer and closes it.
#pragma once

#include <cstdint>
#include <memory>

#include "http/connection.h"
#include "http/peer_watch.h"
#include "http/request_context.h"
#include "http/response.h"
#include "http/scheduler.h"
#include "http/server/socket_output.h"

namespace http::server {

struct InFlight {
  explicit InFlight(int fd) : peer(fd) {}
  ConnectionState state;
  SocketOutput output;
  SocketPeerWatch peer;
  // The request's own context while its chain waits; else the loop's is used.
  std::unique_ptr<RequestContext> ctx;
  std::int64_t headSince = 0;        // first byte of the head being awaited; 0 none
  std::uint64_t answeredAtHead = 0;  // state.answered when that head began
  std::int64_t bodySince = 0;        // when the body being awaited began; 0 none
  std::uint64_t answeredAtBody = 0;  // state.answered when that body began
  // A body being sent as the client takes it: pulled while the output has
  // room, after the round's lines (event_loop.cpp, pump). Nothing more is read
  // from the connection until it has ended.
  std::unique_ptr<BodyStream> stream;
  bool chunked = false;      // stream's framing
  bool streamLater = false;  // its last pull had nothing: pulled again on its timer

  // Whether no further request may be read yet.
  bool holding() const { return stream != nullptr || output.backlogged(); }
  bool idle() const {
    return state.size == 0 && !state.body.active && !state.suspended.active && output.pending() == 0 &&
           stream == nullptr;
  }
};

struct SocketConnection {
  TimerNode timer;  // the one time-out it waits for, if any
  std::unique_ptr<InFlight> inFlight;
  int fd = -1;
  std::uint32_t ip = 0;     // IPv4, network order
  std::uint32_t index = 0;  // in the loop's list of open connections
  bool closed : 1 = false;
  bool hungUp : 1 = false;     // the peer's end or an error was reported
  bool paused : 1 = false;     // stopped by back-pressure, requests may be unread
  bool closeAfterOutput : 1 = false;
  bool expired : 1 = false;    // its read time-out passed: the next read says ETIMEDOUT
  bool suspended : 1 = false;  // its request's chain waits
  bool inRound : 1 = false;    // on the round's list to flush
  bool sendTimer : 1 = false;  // the timer is the send time-out, not a read's
  bool streamTimer : 1 = false;  // the timer is the next pull of its waiting stream
  bool lingering : 1 = false;    // answered, shut for writing: input is dropped until the close
};

}  // namespace http::server
