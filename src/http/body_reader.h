// Reading the rest of a request's body as its bytes arrive, never waiting.
// What has arrived is kept in the connection's BodyProgress; when nothing more
// is there the connection parks and the read goes on when bytes come. Each
// growth of the body is charged to the server's body budget before its
// storage is made; a body that does not fit fails (overBudget). A
// request asking for "100 Continue" gets the interim answer as soon as its body
// is found not to be all there.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/connection.h"
#include "http/request_parser.h"

namespace http {

enum class BodyStep { kDone, kPark, kFailed };

struct BodyRead {
  BodyStep step = BodyStep::kDone;
  ParseFailure failure = ParseFailure::kNone;  // when failed by the framing or an early end
  int readError = 0;                           // when failed by the transport
  bool overBudget = false;                     // when failed by the server's body budget (503)
  std::size_t consumed = 0;     // bytes of `buffered` that belonged to the body
  std::string_view leftover;    // bytes read past a chunked body, in chunk: the next request's
};

// Goes on with a body that the buffered bytes after its head do not complete.
// chunk is scratch for reads (at least kReadBufferSize bytes); a chunked body
// reads at most kReadBufferSize at a time, so that leftover fits a read buffer.
BodyRead readBody(const Framing& framing, std::string_view buffered, BodyProgress& progress, Transport& transport,
                  char* chunk, std::size_t chunkSize);

}  // namespace http
