#include "http/response_writer.h"

#include <array>
#include <charconv>
#include <optional>

#include "http/date_cache.h"
#include "http/status.h"

namespace http {
namespace {

void formatStatusLine(int status, std::string& out) {
  char num[16];
  auto r = std::to_chars(num, num + sizeof num, status);
  out.append("HTTP/1.1 ").append(num, r.ptr).push_back(' ');
  out.append(statusLineText(status)).append("\r\n");
}

// The lines of the codes with a text of their own, made once; every other
// code's line is formatted each time.
constexpr int kFirstNamed = 100;
constexpr int kLastNamed = 599;

const std::array<std::string, kLastNamed - kFirstNamed + 1>& namedStatusLines() {
  static const auto lines = [] {
    std::array<std::string, kLastNamed - kFirstNamed + 1> made;
    for (int code = kFirstNamed; code <= kLastNamed; ++code) {
      if (!statusText(code).empty()) formatStatusLine(code, made[static_cast<std::size_t>(code - kFirstNamed)]);
    }
    return made;
  }();
  return lines;
}

void appendStatusLine(int status, std::string& out) {
  if (status >= kFirstNamed && status <= kLastNamed) {
    const std::string& line = namedStatusLines()[static_cast<std::size_t>(status - kFirstNamed)];
    if (!line.empty()) {
      out.append(line);
      return;
    }
  }
  formatStatusLine(status, out);
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

void appendLength(std::string& out, std::size_t length) {
  // The largest 64-bit size has 20 digits, so the conversion fits and its error code needs no
  // check.
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, length);
  appendHeader(out, "Content-Length", std::string_view(num, static_cast<std::size_t>(r.ptr - num)));
}

// Headers the writer produces itself, in their fixed places. By length first,
// so most names cost one comparison of their size.
bool isOwnHeader(std::string_view name) {
  switch (name.size()) {
    case 4: return name == "Date";
    case 6: return name == "Server";
    case 10: return name == "Connection" || name == "Set-Cookie";
    case 12: return name == "Content-Type";
    case 14: return name == "Content-Length";
    case 16: return name == "Content-Encoding";
    case 17: return name == "Transfer-Encoding";
    default: return false;
  }
}

}  // namespace

void writeResponse(const RequestContext& ctx, const WriteOptions& options, std::string& out) {
  int status = ctx.status() == 0 ? 200 : ctx.status();
  const ResponseHeaders& headers = ctx.responseHeaders();
  const std::string& body = ctx.responseBody();
  bool noBody = statusHasNoBody(status);
  const BodyStream* stream = ctx.bodyStream();
  std::optional<std::size_t> streamLength = stream != nullptr ? stream->length() : std::nullopt;
  std::size_t length = stream != nullptr ? streamLength.value_or(0) : body.size();
  bool withLength = !noBody && (stream != nullptr ? streamLength.has_value() : !(options.head && body.empty()));
  appendStatusLine(status, out);
  appendHeader(out, "Date", httpDate());
  std::string_view type = headers.get("Content-Type");
  if (!type.empty()) {
    appendHeader(out, "Content-Type", type);
  } else if ((withLength && length > 0) || (stream != nullptr && !noBody)) {
    appendHeader(out, "Content-Type", "text/plain; charset=utf-8");
  }
  std::string_view encoding = headers.get("Content-Encoding");
  if (!encoding.empty()) appendHeader(out, "Content-Encoding", encoding);
  if (withLength) appendLength(out, length);
  if (stream != nullptr && !withLength && !noBody && options.chunked) appendHeader(out, "Transfer-Encoding", "chunked");
  // Prepared lines that lie one after the other in memory go out in one append.
  std::string_view run;
  for (const Header& h : headers) {
    if (isOwnHeader(h.name)) continue;
    if (!h.line.empty() && !run.empty() && run.data() + run.size() == h.line.data()) {
      run = std::string_view(run.data(), run.size() + h.line.size());
      continue;
    }
    out.append(run);
    run = h.line;
    if (h.line.empty()) appendHeader(out, h.name, h.value);
  }
  out.append(run);
  for (const Header& h : headers) {
    if (std::string_view(h.name) == "Set-Cookie") appendHeader(out, h.name, h.value);
  }
  if (options.close) {
    appendHeader(out, "Connection", "close");
  } else if (options.keepAliveHeader) {
    appendHeader(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
  if (!options.head && !noBody && stream == nullptr) out.append(body);
}

void writeSimpleResponse(int status, std::string_view contentType, std::string_view body, std::string& out,
                         std::string_view retryAfter) {
  appendStatusLine(status, out);
  appendHeader(out, "Date", httpDate());
  appendHeader(out, "Content-Type", contentType);
  appendLength(out, body.size());
  if (!retryAfter.empty()) appendHeader(out, "Retry-After", retryAfter);
  appendHeader(out, "Connection", "close");
  out.append("\r\n").append(body);
}

}  // namespace http
