#include "http/response.h"

#include <cstdio>

namespace http {

void appendFramed(std::string_view piece, bool chunked, std::string& out) {
  if (piece.empty()) return;
  if (chunked) {
    char line[24];
    int n = std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    out.append(line, static_cast<std::size_t>(n));
  }
  out.append(piece);
  if (chunked) out.append("\r\n");
}

BodyStream::Next pullFramed(BodyStream& body, bool chunked, std::string& out, std::size_t room) {
  if (!chunked) return body.pull(out, room);
  // The size line is written once the chunk's size is known: room for it is kept in front.
  constexpr std::size_t kSizeLine = 18;  // 16 hex digits and CRLF
  std::size_t at = out.size();
  out.append(kSizeLine, ' ');
  BodyStream::Next next = body.pull(out, room);
  std::size_t size = out.size() - at - kSizeLine;
  if (size == 0) {
    out.resize(at);
  } else {
    char line[kSizeLine + 1];
    int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
    out.replace(at, kSizeLine, line, static_cast<std::size_t>(n));
    out.append("\r\n");
  }
  if (next == BodyStream::Next::kEnd) out.append("0\r\n\r\n");
  return next;
}

}  // namespace http
