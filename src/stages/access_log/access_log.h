// Stage 6, works after `next`: lets the rest of the chain run, turns an error
// result into the answer through the application's error handler, writes one
// line per request and returns success. Requests answered in front of it
// (preflights, replays) leave no line.
//
// Line: time | status | latency | ip | method | path | error
//   "14:03:07 | 200 |     182.456µs | 192.0.2.10 | GET | /v1/ansprechpartner/all | -"
// time is the clock text (refreshed by a background task, so no request formats
// a date); status is at least 3 wide; latency is right-aligned to 13 characters;
// path has no query; error is the text `next` returned, or "-".
//
// Colours (status by class, method, error in red) reach the output only when it
// is a terminal, TERM is not "dumb" and NO_COLOR is not "1". Otherwise the line
// goes through a filter that removes escape sequences, those a client put into
// the path included. With colours on, control bytes in the client-supplied
// fields (path, error text) are written escaped as \xNN, so that no request can
// drive the operator's terminal. In both modes those fields have the bytes
// that terminals and line readers act on beyond that written as \xNN too (see
// appendEscapedUnsafe): C1 controls, line and paragraph separators,
// bidirectional overrides and isolates, invalid UTF-8.
//
// Shared state (AccessLogState): the clock text (one atomic word), the line
// writer (LineWriter: each thread writes its own lines, whole), the report of
// failed writes (its own lock). Errors are answered by the settings' handler, else
// by that of the request's application. The clock task holds only a weak
// reference and ends when the stage is dropped. That no answer leaves before
// its line is kept by the server loop's round (http/line_sink.h): on a loop
// the line is handed to it; elsewhere the line is written before the stage
// returns.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/app.h"
#include "http/router.h"

namespace stages {

struct AccessLogSettings {
  // Where the lines go, one write per line.
  int fd = STDOUT_FILENO;
  // Where a failure to report a failed write is reported: one line when
  // writes start failing, then at most one per reportInterval with the count
  // of lines lost, and one when writing works again.
  int errorFd = STDERR_FILENO;
  std::chrono::seconds reportInterval{60};
  // Colours on or off; unset: the terminal test on fd with these values of
  // TERM and NO_COLOR (as the process's environment held them at start).
  std::optional<bool> colors;
  std::optional<std::string> term;
  std::optional<std::string> noColor;
  // The time field's source, formatted in local time as HH:MM:SS.
  std::function<std::chrono::system_clock::time_point()> wallClock = [] {
    return std::chrono::system_clock::now();
  };
  std::chrono::milliseconds clockInterval{500};
  // Answers the errors; the application's error handler when empty.
  http::ErrorHandler errorHandler;
  // The latency's source, and the clock of the failure reports.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
};

http::RequestHandler accessLog(const AccessLogSettings& settings = {});

// --- the pieces of a line, for their own tests ---

// Removes ESC "[" ... through the first letter or "@", and ESC plus any one
// other byte; every other byte passes. Appends the rest to out.
void stripEscapes(std::string_view text, std::string& out);
// Appends text with each byte of these written as \xNN: invalid UTF-8 (a raw
// C1 byte included), the C1 controls U+0080 to U+009F, U+2028 and U+2029, the
// bidirectional embeddings and overrides U+202A to U+202E and isolates U+2066
// to U+2069; with controls, also bytes below 0x20 and 0x7F. Other valid UTF-8
// passes unchanged.
void appendEscapedUnsafe(std::string_view text, std::string& out, bool controls);
// "HH:MM:SS" in local time.
std::string clockText(std::chrono::system_clock::time_point time);

}  // namespace stages
