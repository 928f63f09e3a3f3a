// Serialises a finished answer into bytes. Knows nothing of sockets.
#pragma once

#include <string>
#include <string_view>

#include "http/request_context.h"

namespace http {

struct WriteOptions {
  bool head = false;             // a HEAD request: headers only
  bool close = false;            // "Connection: close" after the other headers
  bool keepAliveHeader = false;  // an HTTP/1.0 request that asked for keep-alive
  bool chunked = false;          // a streamed body of unknown size, to an HTTP/1.1 client
};

// Appends the status line, headers and body of ctx's answer to out. A
// streamed body (ctx.bodyStream()) is not appended: its framing is announced
// (Content-Length when known, else "Transfer-Encoding: chunked" when
// options.chunked) and the caller sends it.
void writeResponse(const RequestContext& ctx, const WriteOptions& options, std::string& out);

// A whole answer for the server's own refusals (431, 413, 400 and the like);
// retryAfter, when given, is sent as "Retry-After".
void writeSimpleResponse(int status, std::string_view contentType, std::string_view body, std::string& out,
                         std::string_view retryAfter = {});

}  // namespace http
