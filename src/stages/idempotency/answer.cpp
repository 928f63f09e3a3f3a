/*
 * Converts answers to and from one flat byte form: status, line count, the name and value of each
 * line, then the body. Encoding passes over the lines twice, encodedSize to measure and
 * writeEncoded to fill, so the answer must not change in between. Stored answers and live contexts
 * share that code by passing a callable that emits their lines. decodeAnswer reads the form back
 * and replayAnswer puts the result on a context.
 */
#include "stages/idempotency/answer.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace stages {
namespace {

constexpr std::string_view kDefaultType = "text/plain; charset=utf-8";
// replayAnswer overwrites these names instead of adding them, so a value the context already has
// does not end up as a second line.
constexpr std::array<std::string_view, 4> kSingleValued = {"Content-Type", "Content-Length",
                                                           "Content-Encoding", "Server"};

bool fits(std::size_t n) {
  return n <= std::numeric_limits<std::uint32_t>::max();
}

// Both return where the next item goes.
char* putNumber(char* out, std::uint32_t value) {
  // Lowest byte first, whatever the machine's own order: 300 becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return out + 4;
}

// Writes the length and then the bytes. The cast relies on encodedSize having checked the length,
// and an empty view is skipped because its data() may be null.
char* putText(char* out, std::string_view text) {
  out = putNumber(out, static_cast<std::uint32_t>(text.size()));
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Reads from the front of the bytes and drops what it has read. The texts it yields are views into
// the input. A failed text() may already have consumed the length, so callers give up at the first
// failure.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool number(std::uint32_t& value) {
    if (rest_.size() < 4) return false;
    value = 0;
    // Starts at the highest byte, the reverse of putNumber.
    for (int i = 3; i >= 0; --i)
      value = (value << 8) | static_cast<unsigned char>(rest_[static_cast<std::size_t>(i)]);
    rest_.remove_prefix(4);
    return true;
  }

  bool text(std::string_view& value) {
    std::uint32_t size = 0;
    // number() has already removed the length field, so size is compared with what follows it: a
    // length of 10 with 6 bytes left fails.
    if (!number(size) || rest_.size() < size) return false;
    value = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }

 private:
  std::string_view rest_;
};

bool singleValued(std::string_view name) {
  for (std::string_view single : kSingleValued) {
    if (http::equalsIgnoreCase(name, single)) return true;
  }
  return false;
}

// A status of 0 is recorded as 200.
int answerStatus(const http::RequestContext& ctx) {
  return ctx.status() == 0 ? 200 : ctx.status();
}

// Calls emit(name, value) for each line of ctx's answer as the client saw it.
template <class Emit>
void forEachAnswerLine(const http::RequestContext& ctx, const Emit& emit) {
  const http::ResponseHeaders& headers = ctx.responseHeaders();
  for (const http::Header& h : headers) emit(h.name, h.value);
  if (!headers.has("Content-Type")) emit("Content-Type", kDefaultType);
}

// The size of the encoding of count lines (what lines(emit) passes to emit)
// and body; fails when a length does not fit its 32-bit field.
template <class Lines>
http::Error encodedSize(int status, std::size_t count, const Lines& lines, std::string_view body,
                        std::size_t& size) {
  if (status < 0 || !fits(count) || !fits(body.size())) {
    return http::makeError("answer too large to encode");
  }
  // The three numbers are the status, the line count and the body's length. Status 200 with one
  // line A: b and the body hi takes 12 + 2 + 8 + 1 + 1 = 24 bytes.
  size = 4 + 4 + 4 + body.size();
  // The callback cannot end the walk over the lines, so a length that does not fit is remembered
  // here and reported afterwards.
  bool fitting = true;
  lines([&](std::string_view name, std::string_view value) {
    fitting = fitting && fits(name.size()) && fits(value.size());
    size += 8 + name.size() + value.size();
  });
  if (!fitting) return http::makeError("header too large to encode");
  return {};
}

// Writes the encoding whose size encodedSize gave, at out.
template <class Lines>
void writeEncoded(int status, std::size_t count, const Lines& lines, std::string_view body,
                  char* out) {
  // Nothing here checks the room at out; it must hold the full size from encodedSize for the same
  // arguments.
  out = putNumber(out, static_cast<std::uint32_t>(status));
  out = putNumber(out, static_cast<std::uint32_t>(count));
  lines([&out](std::string_view name, std::string_view value) {
    out = putText(out, name);
    out = putText(out, value);
  });
  putText(out, body);
}

// The encoding in out, sized exactly: a store may keep the bytes as they are.
template <class Lines>
http::Error encodeLines(int status, std::size_t count, const Lines& lines, std::string_view body,
                        std::string& out) {
  // Cleared first, so a failure leaves out empty instead of holding an earlier encoding.
  out.clear();
  std::size_t size = 0;
  if (http::Error e = encodedSize(status, count, lines, body, size)) return e;
  out = std::string(size, '\0');
  writeEncoded(status, count, lines, body, out.data());
  return {};
}

// The lines of ctx's answer as encodeLines takes them.
struct AnswerLines {
  // A reference, so this object must not outlive the context; the callers below use it only as a
  // temporary within one call.
  const http::RequestContext& ctx;
  template <class Emit>
  void operator()(const Emit& emit) const {
    forEachAnswerLine(ctx, emit);
  }
};

// Must equal the number of lines forEachAnswerLine emits: the count is written ahead of the lines,
// and decodeAnswer reads exactly that many.
std::size_t answerLineCount(const http::RequestContext& ctx) {
  return ctx.responseHeaders().size() + (ctx.responseHeaders().has("Content-Type") ? 0 : 1);
}

}  // namespace

StoredAnswer storedAnswerOf(const http::RequestContext& ctx) {
  StoredAnswer answer;
  answer.status = answerStatus(ctx);
  const http::ResponseHeaders& headers = ctx.responseHeaders();
  // One more than the headers, for the Content-Type line that is emitted when the answer has none.
  answer.headers.reserve(headers.size() + 1);
  forEachAnswerLine(ctx, [&answer](std::string_view name, std::string_view value) {
    answer.headers.emplace_back(name, value);
  });
  // The body is kept as a view, so the stored answer is usable only while the context's body stays
  // unchanged.
  answer.body = ctx.responseBody();
  return answer;
}

http::Error encodeAnswer(const StoredAnswer& answer, std::string& out) {
  return encodeLines(
      answer.status, answer.headers.size(),
      [&answer](const auto& emit) {
        for (const auto& [name, value] : answer.headers) emit(name, value);
      },
      answer.body, out);
}

http::Error encodeAnswerOf(const http::RequestContext& ctx, std::string& out) {
  return encodeLines(answerStatus(ctx), answerLineCount(ctx), AnswerLines{ctx}, ctx.responseBody(),
                     out);
}

http::Error encodedSizeOf(const http::RequestContext& ctx, std::size_t& size) {
  return encodedSize(answerStatus(ctx), answerLineCount(ctx), AnswerLines{ctx}, ctx.responseBody(),
                     size);
}

// For callers that provide the memory: out must have room for the size encodedSizeOf gave, with
// the context unchanged since.
void writeAnswerOf(const http::RequestContext& ctx, char* out) {
  writeEncoded(answerStatus(ctx), answerLineCount(ctx), AnswerLines{ctx}, ctx.responseBody(), out);
}

// The decoded body is a view into bytes, which must therefore outlive out. A failure part way
// leaves out partly overwritten, so its content counts only on success.
http::Error decodeAnswer(std::string_view bytes, StoredAnswer& out) {
  Reader reader(bytes);
  std::uint32_t status = 0;
  std::uint32_t count = 0;
  if (!reader.number(status) || !reader.number(count)) return http::makeError("truncated answer");
  // The field is unsigned, and a value above the largest int would not survive the cast below.
  if (status > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return http::makeError("invalid status");
  }
  out.status = static_cast<int>(status);
  out.headers.clear();
  // Each line takes at least 8 bytes, which bounds what a corrupt count can reserve.
  if (count > bytes.size() / 8) return http::makeError("truncated answer");
  out.headers.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view name;
    std::string_view value;
    if (!reader.text(name) || !reader.text(value)) return http::makeError("truncated answer");
    out.headers.emplace_back(name, value);
  }
  if (!reader.text(out.body)) return http::makeError("truncated answer");
  return {};
}

void replayAnswer(const StoredAnswer& answer, http::RequestContext& ctx) {
  ctx.setStatus(answer.status);
  http::ResponseHeaders& headers = ctx.responseHeaders();
  for (const auto& [name, value] : answer.headers) {
    if (singleValued(name)) {
      headers.set(name, value);
    } else {
      // Other names may occur on several lines, as Set-Cookie does, and each stored line is kept.
      headers.add(name, value);
    }
  }
  // assign copies the bytes, so the context's body does not depend on the stored answer
  // afterwards.
  if (!answer.body.empty()) ctx.body().assign(answer.body);
}

}  // namespace stages
