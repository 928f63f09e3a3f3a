// The answer kept for idempotent replay: its status, every header line in
// order (so the values of one name keep their order) and the body bytes.
// Encoded as: status, line count, then each line's name and value, then the
// body; every number a 32-bit little-endian length or value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/errors.h"
#include "http/request_context.h"

namespace stages {

// Views into the answer or the bytes it was taken from; valid while they are.
struct StoredAnswer {
  int status = 200;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string_view body;
};

// The answer ctx holds now. A status of 0 counts as 200; without a
// Content-Type the writer's default type is recorded, as the client saw it.
StoredAnswer storedAnswerOf(const http::RequestContext& ctx);

http::Error encodeAnswer(const StoredAnswer& answer, std::string& out);
// The same bytes as encodeAnswer(storedAnswerOf(ctx), out), without the list of views.
http::Error encodeAnswerOf(const http::RequestContext& ctx, std::string& out);
// The same in two steps, for a store that has the bytes written into its own
// space: their size (failing as encodeAnswerOf), then the bytes, written at
// out, which has room for exactly that many.
http::Error encodedSizeOf(const http::RequestContext& ctx, std::size_t& size);
void writeAnswerOf(const http::RequestContext& ctx, char* out);
http::Error decodeAnswer(std::string_view bytes, StoredAnswer& out);

// Writes answer into ctx: the status; each line added, except the
// single-valued Content-Type, Content-Length, Content-Encoding and Server,
// which replace; the body when the stored one is non-empty.
void replayAnswer(const StoredAnswer& answer, http::RequestContext& ctx);

}  // namespace stages
