#include "http/connection.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "http/app.h"
#include "http/request_context.h"
#include "http/response_writer.h"
#include "http/status.h"

namespace http {
namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

struct BufferCache {
  std::vector<std::unique_ptr<ReadBuffer>> free;
};
thread_local BufferCache tCache;
constexpr std::size_t kCachedBuffers = 64;

void refuse(Transport& transport, std::string& out, int status, std::string_view body) {
  out.clear();
  writeSimpleResponse(status, kPlain, body, out);
  transport.write(out);
}

bool isTimeout(int error) { return error == ETIMEDOUT || error == EWOULDBLOCK; }

// Reads the rest of a body of known length after what the buffer held.
bool readBody(Transport& transport, std::string& body, std::size_t length, int& error) {
  while (body.size() < length) {
    std::size_t have = body.size();
    body.resize(length);
    IoResult r = transport.read(body.data() + have, length - have, true);
    if (r.bytes <= 0) {
      body.resize(have);
      error = r.bytes == 0 ? 0 : r.error;
      return false;
    }
    body.resize(have + static_cast<std::size_t>(r.bytes));
  }
  return true;
}

}  // namespace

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

Outcome serveConnection(const App& app, ConnectionState& state, Transport& transport, RequestContext& ctx,
                        std::string& out) {
  if (!state.buffer) state.buffer = acquireReadBuffer();
  char* buf = state.buffer->data;
  char chunk[kReadBufferSize];
  for (;;) {
    std::string_view leftover;  // bytes read past a chunked body, in chunk
    ctx.reset();
    HeadResult head = parseHead(buf, state.size, ctx.request());
    if (head.status == ParseStatus::kIncomplete) {
      if (state.size == kReadBufferSize) {
        refuse(transport, out, 431, statusText(431));
        return Outcome::kClose;
      }
      IoResult r = transport.read(buf + state.size, kReadBufferSize - state.size, false);
      if (r.bytes > 0) {
        state.size += static_cast<std::size_t>(r.bytes);
        continue;
      }
      if (r.bytes == 0 && r.error == 0) {
        // The client closed: quietly between requests, with an answer mid-request.
        bool blank = std::string_view(buf, state.size).find_first_not_of("\r\n") == std::string_view::npos;
        if (!blank) refuse(transport, out, 400, headErrorText("unexpected EOF", std::string_view(buf, state.size)));
        return Outcome::kClose;
      }
      if (r.error == EAGAIN) {
        if (state.size == 0) releaseReadBuffer(std::move(state.buffer));
        return Outcome::kPark;
      }
      writeReadError(r.error, out);
      transport.write(out);
      return Outcome::kClose;
    }
    if (head.status == ParseStatus::kError) {
      refuse(transport, out, 400, headErrorText(head.reason, std::string_view(buf, state.size)));
      return Outcome::kClose;
    }
    Request& request = ctx.request();
    Framing framing = bodyFraming(request);
    if (framing.errorStatus == 413) {
      refuse(transport, out, 413, statusText(413));
      return Outcome::kClose;
    }
    if (framing.errorStatus != 0) {
      refuse(transport, out, 400, headErrorText(framing.reason, std::string_view(buf, head.length)));
      return Outcome::kClose;
    }
    std::size_t consumed = head.length;
    std::size_t available = state.size - head.length;
    std::string& storage = ctx.bodyStorage();
    if (framing.kind == BodyKind::kLength) {
      if (framing.length <= available) {
        request.body = std::string_view(buf + head.length, framing.length);
        consumed += framing.length;
      } else {
        if (framing.expectContinue) transport.write("HTTP/1.1 100 Continue\r\n\r\n");
        storage.assign(buf + head.length, available);
        consumed = state.size;
        int error = 0;
        if (!readBody(transport, storage, framing.length, error)) {
          if (error != 0) {
            writeReadError(error, out);
            transport.write(out);
          } else {
            refuse(transport, out, 400, "unexpected EOF");
          }
          return Outcome::kClose;
        }
        request.body = storage;
      }
    } else if (framing.kind == BodyKind::kChunked) {
      ChunkedDecoder decoder;
      std::size_t used = 0;
      ChunkedDecoder::Status st = decoder.feed(std::string_view(buf + head.length, available), used, storage);
      consumed += used;
      bool continued = false;
      std::size_t chunkUsed = 0, chunkSize = 0;
      while (st == ChunkedDecoder::Status::kNeedMore) {
        if (framing.expectContinue && !continued) {
          transport.write("HTTP/1.1 100 Continue\r\n\r\n");
          continued = true;
        }
        IoResult r = transport.read(chunk, sizeof chunk, true);
        if (r.bytes <= 0) {
          if (r.bytes < 0) {
            writeReadError(r.error, out);
            transport.write(out);
          } else {
            refuse(transport, out, 400, "unexpected EOF");
          }
          return Outcome::kClose;
        }
        chunkSize = static_cast<std::size_t>(r.bytes);
        st = decoder.feed(std::string_view(chunk, chunkSize), chunkUsed, storage);
        consumed = state.size;  // everything in the head buffer belonged to the body
      }
      if (st == ChunkedDecoder::Status::kTooLarge) {
        refuse(transport, out, 413, statusText(413));
        return Outcome::kClose;
      }
      if (st == ChunkedDecoder::Status::kError) {
        refuse(transport, out, 400, "error when reading request body: " + decoder.reason());
        return Outcome::kClose;
      }
      if (chunkSize > 0) leftover = std::string_view(chunk + chunkUsed, chunkSize - chunkUsed);
      request.body = storage;
    }
    if (request.body.size() > 0 && request.header("Content-Encoding").empty() && framing.kind == BodyKind::kLength) {
      std::string_view boundary = multipartBoundary(request.header("Content-Type"));
      if (!boundary.empty()) {
        std::string why = multipartError(request.body, boundary);
        if (!why.empty()) {
          refuse(transport, out, 400, "cannot read multipart/form-data body: " + why);
          return Outcome::kClose;
        }
      }
    }
    ctx.setRemoteIp(state.remoteIp);
    app.dispatch(ctx);
    out.clear();
    bool close = framing.close || ctx.responseHeader("Connection") == "close" ||
                 (state.draining != nullptr && state.draining->load(std::memory_order_relaxed));
    WriteOptions options{request.method == "HEAD", close, framing.keepAliveHeader && !close};
    writeResponse(ctx, options, out);
    if (!transport.write(out)) return Outcome::kClose;
    if (close) return Outcome::kClose;
    if (consumed == state.size && !leftover.empty()) {
      // Bytes after a chunked body start the next request: keep them.
      std::memcpy(buf, leftover.data(), leftover.size());
      state.size = leftover.size();
      continue;
    }
    // Keep what follows this request (pipelining) at the buffer's start.
    std::size_t rest = state.size - consumed;
    if (rest > 0 && consumed > 0) std::memmove(buf, buf + consumed, rest);
    state.size = rest;
  }
}

}  // namespace http
