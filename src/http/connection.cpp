#include "http/connection.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "http/app.h"
#include "http/body_reader.h"
#include "http/memory_release.h"
#include "http/request_context.h"
#include "http/response_writer.h"
#include "http/status.h"
#include "http/thread_budget.h"
#include "http/threads.h"

namespace http {
namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

struct BufferCache {
  std::vector<std::unique_ptr<ReadBuffer>> free;
};
thread_local BufferCache tCache;
constexpr std::size_t kCachedBuffers = 64;

// Reads of a body with a declared length take up to this much at a time.
constexpr std::size_t kBodyChunk = 65536;

bool isTimeout(int error) { return error == ETIMEDOUT || error == EWOULDBLOCK; }

Outcome refuse(Transport& transport, std::string& out, int status, std::string_view body) {
  out.clear();
  writeSimpleResponse(status, kPlain, body, out);
  transport.write(out);
  return Outcome::kClose;
}

Outcome refuseRead(Transport& transport, std::string& out, int error) {
  writeReadError(error, out);
  transport.write(out);
  return Outcome::kClose;
}

// Reads until the buffer holds a whole head and parses it; nullopt when it
// does, else how this turn ends.
std::optional<Outcome> awaitHead(ConnectionState& state, Transport& transport, Request& request, HeadResult& head,
                                 std::string& out) {
  char* buf = state.buffer->data;
  for (;;) {
    head = parseHead(buf, state.size, request);
    if (head.status == ParseStatus::kComplete) return std::nullopt;
    if (head.status == ParseStatus::kError) {
      return refuse(transport, out, 400,
                    headErrorText(parseFailureText(head.failure), std::string_view(buf, state.size)));
    }
    if (state.size == kReadBufferSize) return refuse(transport, out, 431, statusText(431));
    IoResult r = transport.read(buf + state.size, kReadBufferSize - state.size);
    if (r.bytes > 0) {
      state.size += static_cast<std::size_t>(r.bytes);
      continue;
    }
    bool blank = std::string_view(buf, state.size).find_first_not_of("\r\n") == std::string_view::npos;
    if (r.bytes == 0 && r.error == 0) {
      // The client closed: quietly between requests, with an answer mid-request.
      if (blank) return Outcome::kClose;
      return refuse(transport, out, 400,
                    headErrorText(parseFailureText(ParseFailure::kUnexpectedEof), std::string_view(buf, state.size)));
    }
    if (r.error == EAGAIN) {
      if (state.size == 0) releaseReadBuffer(std::move(state.buffer));
      return Outcome::kPark;
    }
    // A kept-alive connection that stayed idle too long ends without a word.
    if (blank && isTimeout(r.error)) return Outcome::kClose;
    return refuseRead(transport, out, r.error);
  }
}

// The refusal of a framing the parser rejected; nullopt when it is sound.
std::optional<Outcome> checkFraming(const Framing& framing, std::string_view head, Transport& transport,
                                    std::string& out) {
  if (framing.failure == ParseFailure::kNone) return std::nullopt;
  if (refusalStatus(framing.failure) == 413) return refuse(transport, out, 413, statusText(413));
  return refuse(transport, out, 400, headErrorText(parseFailureText(framing.failure), head));
}

std::optional<Outcome> refuseBody(const BodyRead& r, Transport& transport, std::string& out) {
  if (r.overBudget) {
    out.clear();
    writeSimpleResponse(kBusyStatus, kPlain, statusText(kBusyStatus), out, kBusyRetryAfter);
    transport.write(out);
    return Outcome::kClose;
  }
  if (r.readError != 0) return refuseRead(transport, out, r.readError);
  if (r.failure == ParseFailure::kBodyTooLarge) return refuse(transport, out, 413, statusText(413));
  if (r.failure == ParseFailure::kUnexpectedEof) return refuse(transport, out, 400, parseFailureText(r.failure));
  return refuse(transport, out, 400, "error when reading request body: " + std::string(parseFailureText(r.failure)));
}

// Sets the request's body: from the buffer when it is all there, else read on
// as it arrives. consumed and leftover tell what of the buffer and of the last
// read belonged to this request. nullopt when the body is complete.
std::optional<Outcome> awaitBody(ConnectionState& state, Transport& transport, Request& request,
                                 const Framing& framing, std::size_t headLength, std::size_t& consumed,
                                 std::string_view& leftover, char* chunk, std::string& out) {
  consumed = headLength;
  if (framing.kind == BodyKind::kNone) return std::nullopt;
  char* buf = state.buffer->data;
  std::string_view buffered(buf + headLength, state.size - headLength);
  if (!state.body.active && framing.kind == BodyKind::kLength && framing.length <= buffered.size()) {
    request.body = buffered.substr(0, framing.length);
    consumed += framing.length;
    return std::nullopt;
  }
  BodyRead r = readBody(framing, buffered, state.body, transport, chunk, kBodyChunk);
  if (r.step == BodyStep::kFailed) return refuseBody(r, transport, out);
  consumed += r.consumed;
  if (r.step == BodyStep::kPark) {
    // Only the head stays in the buffer; the body so far is in state.body.
    state.size = headLength;
    return Outcome::kPark;
  }
  leftover = r.leftover;
  request.body = state.body.bytes;
  return std::nullopt;
}

std::optional<Outcome> checkForm(const Request& request, const Framing& framing, Transport& transport,
                                 std::string& out) {
  if (request.body.empty() || framing.kind != BodyKind::kLength || !request.header("Content-Encoding").empty()) {
    return std::nullopt;
  }
  std::string_view boundary = multipartBoundary(request.header("Content-Type"));
  if (boundary.empty()) return std::nullopt;
  std::string why = multipartError(request.body, boundary);
  if (why.empty()) return std::nullopt;
  return refuse(transport, out, 400, "cannot read multipart/form-data body: " + why);
}

// A streamed body is pulled once before the head is written: one that ends
// within the pending limit becomes a plain body with its Content-Length (small
// answers, and HEAD answers, keep their length); else the piece stays in
// ctx's body to go first. A HEAD answer or a status without a body drops it.
void takeShortStream(RequestContext& ctx, bool head) {
  int status = ctx.status() == 0 ? 200 : ctx.status();
  ctx.body().clear();
  if (statusHasNoBody(status)) {
    ctx.streamBody(nullptr);
    return;
  }
  BodyStream::Next next = ctx.bodyStream()->pull(ctx.body(), kMaxPendingOutput);
  if (next == BodyStream::Next::kEnd) {
    ctx.streamBody(nullptr);
  } else if (head) {
    ctx.streamBody(nullptr);
    ctx.body().clear();
  }
}

// Writes the answer the chain left in ctx; true when the connection stays open.
bool writeAnswer(ConnectionState& state, Transport& transport, RequestContext& ctx, const Framing& framing,
                 std::string& out) {
  out.clear();
  bool head = ctx.request().method == "HEAD";
  if (ctx.bodyStream() != nullptr) takeShortStream(ctx, head);
  bool streamed = ctx.bodyStream() != nullptr;
  bool sized = streamed && ctx.bodyStream()->length().has_value();
  bool chunked = streamed && !sized && ctx.request().minorVersion >= 1;
  // An HTTP/1.0 client learns a stream's end of unknown size from the close.
  bool close = framing.close || ctx.responseHeader("Connection") == "close" || (streamed && !sized && !chunked) ||
               (state.draining != nullptr && state.draining->load(std::memory_order_relaxed));
  WriteOptions options{head, close, framing.keepAliveHeader && !close, chunked};
  writeResponse(ctx, options, out);
  // The stream's first piece, pulled above, goes first.
  if (streamed) appendFramed(ctx.responseBody(), chunked, out);
  ctx.releaseLargeBuffers();
  ++state.answered;
  bool sent = transport.write(out);
  if (streamed && sent) sent = transport.stream(ctx.takeBodyStream(), chunked);
  if (out.capacity() > kKeptBufferBytes) {
    noteLargeRelease();
    std::string().swap(out);
  }
  return sent && !close;
}

// Keeps what follows the request (pipelining) at the buffer's start.
void keepRest(ConnectionState& state, std::size_t consumed, std::string_view leftover) {
  char* buf = state.buffer->data;
  if (consumed == state.size && !leftover.empty()) {
    // Bytes after a chunked body start the next request.
    std::memcpy(buf, leftover.data(), leftover.size());
    state.size = leftover.size();
    return;
  }
  std::size_t rest = state.size - consumed;
  if (rest > 0 && consumed > 0) std::memmove(buf, buf + consumed, rest);
  state.size = rest;
}

}  // namespace

bool Transport::stream(std::unique_ptr<BodyStream> body, bool chunked) {
  std::string piece;
  for (;;) {
    piece.clear();
    BodyStream::Next next = pullFramed(*body, chunked, piece, kMaxPendingOutput);
    if (!piece.empty() && !write(piece)) return false;
    if (next == BodyStream::Next::kEnd) return true;
    if (next == BodyStream::Next::kLater) sleepFor(body->retryIn());
  }
}

void BodyProgress::reset() {
  active = false;
  continued = false;
  chunked = ChunkedDecoder();
  // Not kept for the next request: storage kept outside the budget would escape it.
  if (bytes.capacity() > kKeptBufferBytes) noteLargeRelease();
  std::string().swap(bytes);
  allowance.release();
}

std::unique_ptr<ReadBuffer> acquireReadBuffer() {
  if (tCache.free.empty()) return std::make_unique<ReadBuffer>();
  std::unique_ptr<ReadBuffer> b = std::move(tCache.free.back());
  tCache.free.pop_back();
  return b;
}

void releaseReadBuffer(std::unique_ptr<ReadBuffer> buffer) {
  if (buffer && tCache.free.size() < kCachedBuffers) tCache.free.push_back(std::move(buffer));
}

void writeReadError(int error, std::string& out) {
  out.clear();
  if (isTimeout(error)) {
    writeSimpleResponse(408, kPlain, statusText(408), out);
  } else {
    writeSimpleResponse(502, kPlain, statusText(502), out);
  }
}

namespace {

// The end of a request whose answer is written: true when serving goes on.
bool finishRequest(ConnectionState& state, bool open, std::size_t consumed, std::string_view leftover) {
  state.body.reset();
  if (!open) return false;
  keepRest(state, consumed, leftover);
  return true;
}

Outcome serveRequests(const App& app, ConnectionState& state, Transport& transport, RequestContext& ctx,
                      std::string& out) {
  thread_local std::array<char, kBodyChunk> chunk;
  if (!state.buffer) state.buffer = acquireReadBuffer();
  for (;;) {
    if (transport.backlogged()) return Outcome::kPause;
    ctx.reset();
    Request& request = ctx.request();
    HeadResult head;
    if (auto end = awaitHead(state, transport, request, head, out)) return *end;
    Framing framing = bodyFraming(request);
    if (auto end = checkFraming(framing, std::string_view(state.buffer->data, head.length), transport, out)) {
      return *end;
    }
    std::size_t consumed = 0;
    std::string_view leftover;
    if (auto end = awaitBody(state, transport, request, framing, head.length, consumed, leftover, chunk.data(), out)) {
      return *end;
    }
    if (auto end = checkForm(request, framing, transport, out)) return *end;
    ctx.setRemoteIp(state.remoteIp);
    Task task = app.run(ctx);
    if (!task.ready()) {
      SuspendedRequest& s = state.suspended;
      s.active = true;
      s.task = std::move(task);
      s.framing = framing;
      s.consumed = consumed;
      s.leftover.assign(leftover);
      return Outcome::kSuspend;
    }
    (void)task.take();
    if (!finishRequest(state, writeAnswer(state, transport, ctx, framing, out), consumed, leftover)) {
      return Outcome::kClose;
    }
  }
}

// A connection that ends frees its body at once, not when the loop drops it
// after its last answer is sent.
Outcome endingFreesBody(ConnectionState& state, Outcome outcome) {
  if (outcome == Outcome::kClose) state.body.reset();
  return outcome;
}

}  // namespace

Outcome serveConnection(const App& app, ConnectionState& state, Transport& transport, RequestContext& ctx,
                        std::string& out) {
  return endingFreesBody(state, serveRequests(app, state, transport, ctx, out));
}

Outcome resumeConnection(const App& app, ConnectionState& state, Transport& transport, RequestContext& ctx,
                         std::string& out) {
  SuspendedRequest& s = state.suspended;
  (void)s.task.take();
  s.active = false;
  bool open = writeAnswer(state, transport, ctx, s.framing, out);
  std::string leftover = std::move(s.leftover);
  s.leftover.clear();
  if (!finishRequest(state, open, s.consumed, leftover)) return Outcome::kClose;
  return endingFreesBody(state, serveRequests(app, state, transport, ctx, out));
}

}  // namespace http
