/*
 * Collects a request body across as many calls as its bytes need, with all state between calls
 * held in the caller's BodyProgress. The first call takes in the buffered bytes through begin;
 * later calls skip that and go straight to reading the transport. Every piece passes makeRoom
 * before it is stored or fed to the chunked decoder, so a budget refusal comes before the body
 * grows. The loop ends when the body is complete, the transport has nothing more for now, or
 * something fails.
 */
#include "http/body_reader.h"

#include <algorithm>
#include <cerrno>

namespace http {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

BodyRead failed(ParseFailure failure) {
  BodyRead r;
  r.step = BodyStep::kFailed;
  r.failure = failure;
  return r;
}

// failure stays kNone here, so a caller has to test overBudget before it looks at failure.
BodyRead overBudget() {
  BodyRead r;
  r.step = BodyStep::kFailed;
  r.overBudget = true;
  return r;
}

// Room for `more` bytes of body, charged to the budget first. A chunked body
// is fed its framing too, so more may exceed what it can still hold.
bool makeRoom(const Framing& framing, BodyProgress& progress, std::size_t more) {
  std::uint64_t ceiling = framing.kind == BodyKind::kLength ? framing.length : kMaxBodySize;
  std::size_t size = std::min<std::uint64_t>(progress.bytes.size() + more, ceiling);
  return progress.allowance.reserve(progress.bytes, size, ceiling);
}

// The chunked decoder's verdict on what it was fed.
BodyRead afterChunks(ChunkedDecoder::Status status, const ChunkedDecoder& decoder) {
  switch (status) {
    // A default BodyRead already means kDone.
    case ChunkedDecoder::Status::kDone: return {};
    case ChunkedDecoder::Status::kTooLarge: return failed(ParseFailure::kBodyTooLarge);
    case ChunkedDecoder::Status::kError: return failed(decoder.failure());
    case ChunkedDecoder::Status::kNeedMore: break;
  }
  BodyRead r;
  r.step = BodyStep::kPark;
  return r;
}

// Takes the body's first bytes from the read buffer.
BodyRead begin(const Framing& framing, std::string_view buffered, BodyProgress& progress, Transport& transport) {
  progress.active = true;
  if (!makeRoom(framing, progress, buffered.size())) return overBudget();
  BodyRead r;
  if (framing.kind == BodyKind::kLength) {
    progress.bytes.assign(buffered);
    r.step = BodyStep::kPark;
    r.consumed = buffered.size();
  } else {
    std::size_t used = 0;
    r = afterChunks(progress.chunked.feed(buffered, used, progress.bytes), progress.chunked);
    r.consumed = used;
  }
  // Only begin sends this, and begin runs once per body, so a body that parks several times still
  // gets one interim answer.
  if (r.step == BodyStep::kPark && framing.expectContinue) {
    progress.continued = true;
    if (!transport.write(kContinue)) return failed(ParseFailure::kUnexpectedEof);
  }
  return r;
}

}  // namespace

BodyRead readBody(const Framing& framing, std::string_view buffered, BodyProgress& progress, Transport& transport,
                  char* chunk, std::size_t chunkSize) {
  std::size_t consumed = 0;
  // Once active is set, buffered is ignored and consumed stays 0: those bytes were taken by the
  // first call.
  if (!progress.active) {
    BodyRead first = begin(framing, buffered, progress, transport);
    if (first.step != BodyStep::kPark) return first;
    consumed = first.consumed;
  }
  bool chunked = framing.kind == BodyKind::kChunked;
  for (;;) {
    // Tested before the read, since a full body would ask for 0 bytes and a result of 0 is taken
    // as an early end.
    if (!chunked && progress.bytes.size() == framing.length) break;
    // A declared length is never read past: with length 10000 and 4000 held, at most 6000 bytes
    // are asked for, and a following request stays in the transport.
    std::size_t want = chunked ? std::min(chunkSize, kReadBufferSize)
                               : std::min<std::uint64_t>(chunkSize, framing.length - progress.bytes.size());
    IoResult io = transport.read(chunk, want);
    if (io.bytes == 0) return failed(ParseFailure::kUnexpectedEof);
    if (io.bytes < 0) {
      BodyRead r;
      r.consumed = consumed;
      // EAGAIN is no failure: progress keeps the body so far and the next call goes on from it.
      r.step = io.error == EAGAIN ? BodyStep::kPark : BodyStep::kFailed;
      r.readError = io.error == EAGAIN ? 0 : io.error;
      return r;
    }
    std::string_view got(chunk, static_cast<std::size_t>(io.bytes));
    if (!makeRoom(framing, progress, got.size())) return overBudget();
    if (!chunked) {
      progress.bytes.append(got);
      continue;
    }
    std::size_t used = 0;
    BodyRead r = afterChunks(progress.chunked.feed(got, used, progress.bytes), progress.chunked);
    if (r.step == BodyStep::kPark) continue;
    r.consumed = consumed;
    // A view into chunk, so it must be used or copied before chunk is read into again.
    if (r.step == BodyStep::kDone) r.leftover = got.substr(used);
    return r;
  }
  // Only a body with a declared length gets here; a chunked one returns inside the loop.
  BodyRead done;
  done.consumed = consumed;
  return done;
}

}  // namespace http
