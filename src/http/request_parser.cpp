/*
 * Checks and splits the bytes of an HTTP/1.x request in steps. parseHead() fills a Request with
 * views into the read buffer, bodyFraming() decides from its headers how the body is delimited,
 * and ChunkedDecoder::feed() unpacks a chunked body piece by piece, keeping its place between
 * calls. The multipart functions work on a body already in memory, and the last two turn refused
 * bytes into printable text.
 */
#include "http/request_parser.h"

#include <algorithm>
#include <array>

namespace http {
namespace {

// Bytes allowed in a method or header name, worked out at compile time and indexed by the byte
// itself. c - 32 turns an ASCII small letter into its capital: 97 for "a" gives 65 for "A".
constexpr std::array<bool, 256> kTchars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    table[static_cast<std::size_t>(c)] = table[static_cast<std::size_t>(c - 32)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isTchar(unsigned char c) { return kTchars[c]; }

// Field values: visible bytes, blanks, tabs and obs-text; no other controls.
bool isValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trimBlanks(list.substr(0, comma));
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

HeadResult headError(ParseFailure failure) {
  HeadResult r;
  r.status = ParseStatus::kError;
  r.failure = failure;
  return r;
}

}  // namespace

std::string_view parseFailureText(ParseFailure failure) {
  switch (failure) {
    case ParseFailure::kNone: return "";
    case ParseFailure::kBareCrInHead: return "bare CR in request head";
    case ParseFailure::kNulInHead: return "NUL byte in request head";
    case ParseFailure::kInvalidRequestLineByte: return "invalid byte in request line";
    case ParseFailure::kNoMethod: return "cannot find http request method";
    case ParseFailure::kInvalidMethod: return "invalid request method";
    case ParseFailure::kNoProtocol: return "cannot find http request protocol";
    case ParseFailure::kEmptyUri: return "empty request URI";
    case ParseFailure::kUnsupportedProtocol: return "unsupported http protocol";
    case ParseFailure::kObsoleteLineFolding: return "obsolete line folding is not allowed";
    case ParseFailure::kNoColon: return "cannot find colon in header line";
    case ParseFailure::kEmptyHeaderName: return "empty header name";
    case ParseFailure::kInvalidHeaderName: return "invalid header name";
    case ParseFailure::kInvalidHeaderValueByte: return "invalid byte in header value";
    case ParseFailure::kInvalidContentLength: return "invalid Content-Length";
    case ParseFailure::kConflictingContentLength: return "conflicting Content-Length values";
    case ParseFailure::kLengthAndTransferEncoding: return "both Content-Length and Transfer-Encoding";
    case ParseFailure::kTransferEncodingInHttp10: return "Transfer-Encoding in an HTTP/1.0 request";
    case ParseFailure::kUnsupportedTransferEncoding: return "unsupported Transfer-Encoding";
    case ParseFailure::kBodyTooLarge: return "Request Entity Too Large";
    case ParseFailure::kChunkSizeOverflow: return "chunk size overflows";
    case ParseFailure::kInvalidChunkSize: return "invalid chunk size";
    case ParseFailure::kInvalidChunkExtension: return "invalid chunk extension";
    case ParseFailure::kChunkExtensionTooLong: return "chunk extension too long";
    case ParseFailure::kMissingLfAfterChunkSize: return "missing LF after chunk size";
    case ParseFailure::kMissingCrlfAfterChunkData: return "missing CRLF after chunk data";
    case ParseFailure::kBareLfInTrailer: return "bare LF in trailer";
    case ParseFailure::kTrailerTooLong: return "trailer too long";
    case ParseFailure::kInvalidTrailer: return "invalid trailer";
    case ParseFailure::kBareCrInTrailer: return "bare CR in trailer";
    case ParseFailure::kBareCrAfterLastChunk: return "bare CR after last chunk";
    case ParseFailure::kUnexpectedEof: return "unexpected EOF";
  }
  return "";
}

int refusalStatus(ParseFailure failure) { return failure == ParseFailure::kBodyTooLarge ? 413 : 400; }

// buf must be writable and outlive the use of out, since names are rewritten in it and out keeps
// views. An incomplete head changes neither, so the call can be repeated from the same start with
// more bytes. query is set only when the target has one and body not at all, so out should come in
// cleared.
HeadResult parseHead(char* buf, std::size_t size, Request& out) {
  std::size_t start = 0;
  while (start + 1 < size && buf[start] == '\r' && buf[start + 1] == '\n') start += 2;
  std::string_view all(buf, size);
  std::size_t end = all.find("\r\n\r\n", start);
  // A request line alone ends with one CRLF pair followed directly by the blank line.
  if (end == std::string_view::npos) {
    // Refuse early what can never become a valid head.
    for (std::size_t i = start; i < size; ++i) {
      unsigned char c = static_cast<unsigned char>(buf[i]);
      // A CR in the last byte is not judged yet, as its LF may still be on the way.
      if (c == '\r' && i + 1 < size && buf[i + 1] != '\n') return headError(ParseFailure::kBareCrInHead);
      if (c == 0) return headError(ParseFailure::kNulInHead);
    }
    return {};
  }
  out.headers.clear();
  // For "GET / HTTP/1.1", CRLF, "A: b", CRLF, CRLF: end is 20, headEnd 22 and the whole length 24.
  // The header loop starts at 16 and stops at 22. Without the header, headEnd is 16 and the loop
  // does not run.
  std::size_t headEnd = end + 2;  // through the last header line's CRLF
  std::size_t pos = start;
  // Request line: method SP target SP HTTP/1.x
  std::size_t lineEnd = all.find("\r\n", pos);
  std::string_view line = all.substr(pos, lineEnd - pos);
  // Lines are split at CRLF, so a CR or LF standing alone is still inside the line and is refused
  // here as a control byte, like NUL.
  for (char c : line) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return headError(ParseFailure::kInvalidRequestLineByte);
  }
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return headError(ParseFailure::kNoMethod);
  std::string_view method = line.substr(0, sp1);
  for (char c : method) {
    if (!isTchar(static_cast<unsigned char>(c))) return headError(ParseFailure::kInvalidMethod);
  }
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return headError(ParseFailure::kNoProtocol);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.empty()) return headError(ParseFailure::kEmptyUri);
  // The line holds no controls and the target no blank, so every byte of it is
  // allowed; the path ends at the first "?" or "#".
  std::size_t cut = std::min(target.find('?'), target.find('#'));
  std::string_view proto = line.substr(sp2 + 1);
  // The length test comes first and keeps proto[7] in range. It also refuses extra blanks: "GET /a
  // b HTTP/1.1" leaves "b HTTP/1.1", ten bytes.
  if (proto.size() != 8 || !proto.starts_with("HTTP/1.") || proto[7] < '0' || proto[7] > '9') {
    return headError(ParseFailure::kUnsupportedProtocol);
  }
  out.method = method;
  out.target = target;
  out.minorVersion = proto[7] - '0';
  out.path = target.substr(0, cut);
  // The first of the two marks decides: "/a?x=1#f" has the query "x=1", but "/a#f?x=1" has none,
  // as its "?" belongs to the fragment.
  if (cut != std::string_view::npos && target[cut] == '?') {
    std::string_view q = target.substr(cut + 1);
    out.query = q.substr(0, q.find('#'));
  }
  if (out.path.empty()) out.path = target.substr(0, 0);
  pos = lineEnd + 2;
  while (pos < headEnd) {
    lineEnd = all.find("\r\n", pos);
    line = all.substr(pos, lineEnd - pos);
    // front() needs a byte, and there is one: an empty line would already have been found as the
    // end of the head.
    if (line.front() == ' ' || line.front() == '\t') return headError(ParseFailure::kObsoleteLineFolding);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return headError(ParseFailure::kNoColon);
    if (colon == 0) return headError(ParseFailure::kEmptyHeaderName);
    // A blank is no token byte, so "Host : x" is refused and not read as the header "Host".
    for (std::size_t i = 0; i < colon; ++i) {
      if (!isTchar(static_cast<unsigned char>(line[i]))) return headError(ParseFailure::kInvalidHeaderName);
    }
    std::string_view value = line.substr(colon + 1);
    for (char c : value) {
      if (!isValueByte(static_cast<unsigned char>(c))) return headError(ParseFailure::kInvalidHeaderValueByte);
    }
    // bodyFraming() compares names with ==, so it depends on this step. The name is rewritten
    // where it stands, with its length unchanged.
    canonicalizeInPlace(buf + pos, colon);
    out.headers.push_back({std::string_view(buf + pos, colon), trimBlanks(value)});
    pos = lineEnd + 2;
  }
  HeadResult r;
  r.status = ParseStatus::kComplete;
  r.length = end + 4;
  return r;
}

// Gathers the framing headers first and judges them together after the loop, so that their order
// does not matter. Check failure before kind and length, since a refusal can leave a length
// already set.
Framing bodyFraming(const Request& request) {
  Framing f;
  bool sawLength = false;
  int transferEncodings = 0;
  std::string_view te;
  for (const RequestHeader& h : request.headers) {
    if (h.name == "Content-Length") {
      // Every value, also in comma lists, must be the same plain decimal.
      std::string_view list = h.value;
      while (true) {
        std::size_t comma = list.find(',');
        std::string_view item = trimBlanks(list.substr(0, comma));
        // Nineteen digits stay below 2^64, about 1.8e19, so the sum below cannot overflow. An
        // empty item is refused as well: "5," fails, "5, 5" gives 5 and "5, 6" is a conflict.
        if (item.empty() || item.size() > 19 || item.find_first_not_of("0123456789") != std::string_view::npos) {
          f.failure = ParseFailure::kInvalidContentLength;
          return f;
        }
        std::uint64_t v = 0;
        for (char c : item) v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (sawLength && v != f.length) {
          f.failure = ParseFailure::kConflictingContentLength;
          return f;
        }
        sawLength = true;
        f.length = v;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    } else if (h.name == "Transfer-Encoding") {
      ++transferEncodings;
      te = trimBlanks(h.value);
    } else if (h.name == "Connection") {
      if (hasToken(h.value, "close")) f.close = true;
      if (hasToken(h.value, "keep-alive")) f.keepAliveHeader = true;
    } else if (h.name == "Expect") {
      if (equalsIgnoreCase(trimBlanks(h.value), "100-continue")) f.expectContinue = true;
    }
  }
  // HTTP/1.0 closes unless asked to keep the connection; later minor versions keep it unless asked
  // to close. After these two lines keepAliveHeader can be true for HTTP/1.0 only.
  if (request.minorVersion == 0 && !f.keepAliveHeader) f.close = true;
  if (request.minorVersion != 0) f.keepAliveHeader = false;
  if (transferEncodings > 0) {
    if (sawLength) {
      f.failure = ParseFailure::kLengthAndTransferEncoding;
      return f;
    }
    // HTTP/1.0 knows no transfer codings: an HTTP/1.0 peer may read the body as the next request.
    if (request.minorVersion == 0) {
      f.failure = ParseFailure::kTransferEncodingInHttp10;
      return f;
    }
    // One header with one coding is accepted: "gzip, chunked" is refused too, since chunked is the
    // only coding decoded here.
    if (transferEncodings > 1 || !equalsIgnoreCase(te, "chunked")) {
      f.failure = ParseFailure::kUnsupportedTransferEncoding;
      return f;
    }
    f.kind = BodyKind::kChunked;
    return f;
  }
  if (sawLength) {
    if (f.length > kMaxBodySize) {
      f.failure = ParseFailure::kBodyTooLarge;
      return f;
    }
    f.kind = f.length > 0 ? BodyKind::kLength : BodyKind::kNone;
  }
  return f;
}

ChunkedDecoder::Status ChunkedDecoder::fail(ParseFailure why) {
  failure_ = why;
  return Status::kError;
}

// A state machine that takes one byte per turn, except in kData, which copies in bulk. Input may
// break off at any byte: the members carry the position over, and the next call goes on with the
// bytes after consumed. Pass the same out each time, holding only this body, because the size
// limit is measured on it. consumed is not written when kError is returned.
ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view data, std::size_t& consumed, std::string& out) {
  constexpr std::size_t kMaxOverhead = kReadBufferSize;
  std::size_t i = 0;
  while (i < data.size()) {
    char c = data[i];
    switch (state_) {
      case State::kSize: {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit >= 0) {
          // The shift would push out high bits once chunk_ is above UINT64_MAX >> 4, so that is
          // tested before it. Leading zeros count towards the 16 digits too. "1a" becomes 1, then
          // 1 * 16 + 10 = 26.
          if (++sizeDigits_ > 16 || chunk_ > (UINT64_MAX >> 4)) return fail(ParseFailure::kChunkSizeOverflow);
          chunk_ = (chunk_ << 4) | static_cast<unsigned>(digit);
        } else if (sizeDigits_ == 0) {
          return fail(ParseFailure::kInvalidChunkSize);
        } else if (c == ';') {
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else {
          return fail(ParseFailure::kInvalidChunkSize);
        }
        ++i;
        break;
      }
      // Extensions are read past, not interpreted. overhead_ adds up over the whole body, trailers
      // included, and is not reset per chunk, so many short extensions meet the same limit as one
      // long one.
      case State::kExtension:
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n' || static_cast<unsigned char>(c) < 0x09 ||
                   (static_cast<unsigned char>(c) > 0x09 && static_cast<unsigned char>(c) < 0x20)) {
          return fail(ParseFailure::kInvalidChunkExtension);
        } else if (++overhead_ > kMaxOverhead) {
          return fail(ParseFailure::kChunkExtensionTooLong);
        }
        ++i;
        break;
      case State::kSizeLf:
        if (c != '\n') return fail(ParseFailure::kMissingLfAfterChunkSize);
        ++i;
        if (chunk_ == 0) {
          state_ = State::kTrailerStart;
        } else {
          // A chunk is measured before its first byte is copied, so an out that started empty
          // stays within kMaxBodySize and the subtraction cannot wrap. On refusal consumed stops
          // right after the size line, and failure_ is not set.
          if (chunk_ > kMaxBodySize - out.size()) {
            consumed = i;
            return Status::kTooLarge;
          }
          state_ = State::kData;
        }
        break;
      case State::kData: {
        // With 10 bytes due and 4 at hand, 4 are copied and chunk_ stays at 6 for the next call.
        std::size_t take = std::min<std::uint64_t>(chunk_, data.size() - i);
        out.append(data.data() + i, take);
        i += take;
        chunk_ -= take;
        if (chunk_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        if (c != '\r') return fail(ParseFailure::kMissingCrlfAfterChunkData);
        state_ = State::kDataLf;
        ++i;
        break;
      case State::kDataLf:
        if (c != '\n') return fail(ParseFailure::kMissingCrlfAfterChunkData);
        state_ = State::kSize;
        sizeDigits_ = 0;
        ++i;
        break;
      case State::kTrailerStart:
        // A CR at the start of a line means the empty line that ends the body; other bytes open a
        // trailer line, which is read past and not stored.
        state_ = c == '\r' ? State::kEndLf : State::kTrailer;
        if (c == '\n') return fail(ParseFailure::kBareLfInTrailer);
        ++i;
        break;
      case State::kTrailer:
        if (++overhead_ > kMaxOverhead) return fail(ParseFailure::kTrailerTooLong);
        if (c == '\r') state_ = State::kTrailerLf;
        else if (c == '\n' || c == 0) return fail(ParseFailure::kInvalidTrailer);
        ++i;
        break;
      case State::kTrailerLf:
        if (c != '\n') return fail(ParseFailure::kBareCrInTrailer);
        state_ = State::kTrailerStart;
        ++i;
        break;
      case State::kEndLf:
        if (c != '\n') return fail(ParseFailure::kBareCrAfterLastChunk);
        // Count the final LF as well, so that the next request starts at consumed. state_ stays as
        // it is, so another body needs a new decoder.
        consumed = i + 1;
        return Status::kDone;
    }
  }
  consumed = i;
  return Status::kNeedMore;
}

std::string_view multipartBoundary(std::string_view contentType) {
  std::size_t semi = contentType.find(';');
  if (!equalsIgnoreCase(trimBlanks(contentType.substr(0, semi)), "multipart/form-data")) return {};
  while (semi != std::string_view::npos) {
    std::string_view rest = contentType.substr(semi + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trimBlanks(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && equalsIgnoreCase(trimBlanks(param.substr(0, eq)), "boundary")) {
      std::string_view value = trimBlanks(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    // next counts from the byte after semi. In "multipart/form-data; charset=x; boundary=abc",
    // semi is 19 and next is 10, so the following turn starts at 30.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return {};
}

std::string multipartError(std::string_view body, std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 70) return "invalid boundary";
  std::string delimiter = "--" + std::string(boundary);
  // The body may start with a preamble; the first delimiter starts a line.
  std::size_t pos = body.starts_with(delimiter) ? 0 : body.find("\r\n" + delimiter);
  if (pos == std::string_view::npos) return "multipart: NextPart: EOF";
  if (pos != 0) pos += 2;
  std::string separator = "\r\n" + delimiter;
  while (true) {
    pos += delimiter.size();
    std::string_view after = body.substr(pos);
    // Text after the closing delimiter is not looked at. A closing delimiter with no part before
    // it passes, as a form without fields.
    if (after.starts_with("--")) return {};  // the closing delimiter
    std::size_t eol = after.find("\r\n");
    // Only blanks may follow the delimiter on its line. This also catches a longer word: with the
    // boundary "abc", "--abcd" leaves "d" and is refused.
    if (eol == std::string_view::npos || trimBlanks(after.substr(0, eol)).size() != 0) {
      return "multipart: NextPart: malformed delimiter line";
    }
    pos += eol + 2;
    // Part headers end with an empty line; each header needs a colon.
    std::size_t headersEnd = body.find("\r\n\r\n", pos - 2);
    if (headersEnd == std::string_view::npos) return "multipart: NextPart: EOF";
    // The search began at the delimiter line's own CRLF, so a part without headers is found too:
    // headersEnd is then pos - 2 and headers comes out empty.
    std::string_view headers = body.substr(pos, headersEnd + 2 >= pos ? headersEnd + 2 - pos : 0);
    while (!headers.empty()) {
      std::size_t lineEnd = headers.find("\r\n");
      std::string_view line = headers.substr(0, lineEnd);
      if (!line.empty() && line.find(':') == std::string_view::npos) return "malformed MIME header line: " + std::string(line);
      if (lineEnd == std::string_view::npos) break;
      headers.remove_prefix(lineEnd + 2);
    }
    pos = headersEnd + 4;
    std::size_t nextDelimiter = body.find(separator, pos);
    // Part content is not examined, only searched for the next delimiter; when none is left, the
    // closing one is missing.
    if (nextDelimiter == std::string_view::npos) return "multipart: NextPart: EOF";
    pos = nextDelimiter + 2;
  }
}

std::string quoteBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(ch);
        } else {
          // Two digits for each byte, such as \x1f for 31, keep the text printable ASCII whatever
          // came in.
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string headErrorText(std::string_view reason, std::string_view buffer) {
  std::string text = "error when reading request headers: ";
  text.append(reason).append(". Buffer size=").append(std::to_string(buffer.size())).append(", contents: ");
  // Both ends are shown, each quoted on its own: 1000 bytes give the first 200, "..." and the last
  // 200, and the size before them tells how much is left out. 400 bytes or fewer appear whole.
  if (buffer.size() > 400) {
    text.append(quoteBytes(buffer.substr(0, 200))).append("...").append(quoteBytes(buffer.substr(buffer.size() - 200)));
  } else {
    text.append(quoteBytes(buffer));
  }
  return text;
}

}  // namespace http
