// Turns bytes into a request; knows nothing of sockets. The head (request line
// and headers) is parsed in place in the connection's read buffer: header names
// are canonicalised there and the request holds views into it.
// Strict framing (RFC 9112): anything that could make two parties disagree on
// where a request ends is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/limits.h"
#include "http/request_context.h"

namespace http {

// Why a request cannot be read: a closed set, each with its text (the reason
// inside the 400 answers).
enum class ParseFailure {
  kNone,
  kBareCrInHead,
  kNulInHead,
  kInvalidRequestLineByte,
  kNoMethod,
  kInvalidMethod,
  kNoProtocol,
  kEmptyUri,
  kUnsupportedProtocol,
  kObsoleteLineFolding,
  kNoColon,
  kEmptyHeaderName,
  kInvalidHeaderName,
  kInvalidHeaderValueByte,
  kInvalidContentLength,
  kConflictingContentLength,
  kLengthAndTransferEncoding,
  kTransferEncodingInHttp10,
  kUnsupportedTransferEncoding,
  kBodyTooLarge,
  kChunkSizeOverflow,
  kInvalidChunkSize,
  kInvalidChunkExtension,
  kChunkExtensionTooLong,
  kMissingLfAfterChunkSize,
  kMissingCrlfAfterChunkData,
  kBareLfInTrailer,
  kTrailerTooLong,
  kInvalidTrailer,
  kBareCrInTrailer,
  kBareCrAfterLastChunk,
  kUnexpectedEof,  // the client closed in the middle of a request
};
inline constexpr ParseFailure kLastParseFailure = ParseFailure::kUnexpectedEof;

std::string_view parseFailureText(ParseFailure failure);
// The status of the refusal: 413 for a body over the limit, else 400.
int refusalStatus(ParseFailure failure);

enum class ParseStatus { kComplete, kIncomplete, kError };

struct HeadResult {
  ParseStatus status = ParseStatus::kIncomplete;
  std::size_t length = 0;  // bytes of the head, final empty line included
  ParseFailure failure = ParseFailure::kNone;  // why a head is malformed
};

// Parses the head at the start of buf. Leading empty lines are skipped.
HeadResult parseHead(char* buf, std::size_t size, Request& out);

enum class BodyKind { kNone, kLength, kChunked };

struct Framing {
  BodyKind kind = BodyKind::kNone;
  std::uint64_t length = 0;
  ParseFailure failure = ParseFailure::kNone;  // set when the framing is refused
  bool expectContinue = false;
  bool close = false;  // the request asks to close the connection after its answer
  bool keepAliveHeader = false;  // HTTP/1.0 request asking for keep-alive
};

Framing bodyFraming(const Request& request);

// Incremental decoder of a chunked body (RFC 9112 section 7.1).
class ChunkedDecoder {
 public:
  enum class Status { kNeedMore, kDone, kError, kTooLarge };

  // Consumes bytes of data, appending payload to out. `consumed` tells how many
  // bytes belonged to the body; after kDone the rest is the next request.
  Status feed(std::string_view data, std::size_t& consumed, std::string& out);
  ParseFailure failure() const { return failure_; }

 private:
  enum class State { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailerStart, kTrailer, kTrailerLf, kEndLf };
  Status fail(ParseFailure why);

  State state_ = State::kSize;
  std::uint64_t chunk_ = 0;
  int sizeDigits_ = 0;
  std::size_t overhead_ = 0;  // extension and trailer bytes seen
  ParseFailure failure_ = ParseFailure::kNone;
};

// Validates a multipart/form-data body; empty when well formed.
std::string multipartError(std::string_view body, std::string_view boundary);
// The boundary parameter of a multipart/form-data content type; empty otherwise.
std::string_view multipartBoundary(std::string_view contentType);

// The bytes as a double-quoted string with backslash escapes.
std::string quoteBytes(std::string_view bytes);
// The 400 text for a malformed head: reason, buffer size and (abridged) contents.
std::string headErrorText(std::string_view reason, std::string_view buffer);

}  // namespace http
