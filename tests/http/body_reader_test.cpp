// Reading a body as its bytes arrive, over a transport that replays a script:
// what each read returns (bytes, "nothing yet", an end or an error). Each row
// is read to its end, parking wherever the script says nothing is there yet,
// and the body, the bytes past it, the interim answer and the budget's share
// are checked.
#include "http/body_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "http/body_budget.h"

namespace {

using http::BodyKind;
using http::BodyStep;
using http::ParseFailure;

// One read's result: bytes (given out as far as the reader's buffer takes
// them), or with no bytes an error; no bytes and no error is the peer's end.
struct Piece {
  std::string bytes;
  int error = 0;
};
const Piece kNothingYet{"", EAGAIN};

class ScriptTransport final : public http::Transport {
 public:
  explicit ScriptTransport(std::vector<Piece> script) : script_(std::move(script)) {}

  http::IoResult read(char* buf, std::size_t size) override {
    if (next_ == script_.size()) return {-1, EAGAIN};
    Piece& p = script_[next_];
    if (p.bytes.empty()) {
      ++next_;
      return {p.error == 0 ? 0 : -1, p.error};
    }
    std::size_t n = std::min(size, p.bytes.size());
    std::memcpy(buf, p.bytes.data(), n);
    p.bytes.erase(0, n);
    if (p.bytes.empty()) ++next_;
    return {static_cast<long>(n), 0};
  }
  bool write(std::string_view data) override {
    written.append(data);
    return true;
  }
  bool done() const { return next_ == script_.size(); }

  std::string written{};

 private:
  std::vector<Piece> script_;
  std::size_t next_ = 0;
};

struct Case {
  const char* name;
  http::Framing framing;
  std::string buffered{};  // after the head, in the read buffer
  std::vector<Piece> script{};
  BodyStep step = BodyStep::kDone;
  std::string body{};      // when done
  std::string leftover{};  // when done: bytes past a chunked body
  int parks = 0;
  ParseFailure failure = ParseFailure::kNone;
  int readError = 0;
  bool overBudget = false;
  std::string written{};  // the interim answer, if any
};

http::Framing length(std::uint64_t n, bool expectContinue = false) {
  http::Framing f;
  f.kind = BodyKind::kLength;
  f.length = n;
  f.expectContinue = expectContinue;
  return f;
}

http::Framing chunked(bool expectContinue = false) {
  http::Framing f;
  f.kind = BodyKind::kChunked;
  f.expectContinue = expectContinue;
  return f;
}

constexpr std::size_t kBudget = 16384;
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {.name = "length_rest_arrives", .framing = length(10), .buffered = "abc", .script = {{"defg"}, {"hij"}},
       .step = BodyStep::kDone, .body = "abcdefghij"},
      {.name = "length_parks_until_its_bytes_come", .framing = length(6),
       .script = {{"ab"}, kNothingYet, {"cd"}, kNothingYet, {"ef"}}, .step = BodyStep::kDone, .body = "abcdef",
       .parks = 2},
      {.name = "length_reads_no_byte_past_it", .framing = length(3), .buffered = "a", .script = {{"bcNEXT"}},
       .step = BodyStep::kDone, .body = "abc"},
      {.name = "length_peer_gone", .framing = length(10), .buffered = "abc", .script = {{"de"}, {""}},
       .step = BodyStep::kFailed, .failure = ParseFailure::kUnexpectedEof},
      {.name = "length_timed_out", .framing = length(10), .buffered = "abc", .script = {{"", ETIMEDOUT}},
       .step = BodyStep::kFailed, .readError = ETIMEDOUT},
      {.name = "length_continue_once_when_not_all_there", .framing = length(4, true),
       .script = {kNothingYet, {"abcd"}}, .step = BodyStep::kDone, .body = "abcd", .parks = 1, .written = kContinue},
      {.name = "chunked_with_the_next_request_after_it", .framing = chunked(), .buffered = "3\r\nabc\r\n",
       .script = {{"2\r\nde\r\n0\r\n\r\nGET / HTTP/1.1"}}, .step = BodyStep::kDone, .body = "abcde",
       .leftover = "GET / HTTP/1.1"},
      {.name = "chunked_all_buffered_asks_no_continue", .framing = chunked(true),
       .buffered = "3\r\nabc\r\n0\r\n\r\n", .step = BodyStep::kDone, .body = "abc"},
      {.name = "chunked_split_inside_its_framing", .framing = chunked(),
       .script = {{"1"}, kNothingYet, {"\r"}, kNothingYet, {"\nx\r\n0\r\n\r\n"}}, .step = BodyStep::kDone,
       .body = "x", .parks = 2},
      {.name = "chunked_data_without_its_crlf", .framing = chunked(), .buffered = "3\r\nabcXX",
       .step = BodyStep::kFailed, .failure = ParseFailure::kMissingCrlfAfterChunkData},
      {.name = "chunked_past_the_body_limit", .framing = chunked(), .buffered = "400001\r\n",
       .step = BodyStep::kFailed, .failure = ParseFailure::kBodyTooLarge},
      {.name = "length_within_the_budget", .framing = length(kBudget / 2),
       .script = {{std::string(kBudget / 2, 'b')}}, .step = BodyStep::kDone, .body = std::string(kBudget / 2, 'b')},
      {.name = "length_past_the_budget", .framing = length(kBudget * 2), .script = {{std::string(kBudget * 2, 'b')}},
       .step = BodyStep::kFailed, .overBudget = true},
      {.name = "chunked_past_the_budget", .framing = chunked(), .script = {{"8000\r\n" + std::string(0x8000, 'c')}},
       .step = BodyStep::kFailed, .overBudget = true},
  };
  return all;
}

class BodyReaderCases : public testing::TestWithParam<std::size_t> {};

TEST_P(BodyReaderCases, ReadsTheBodyAsItArrives) {
  const Case& c = cases()[GetParam()];
  http::BodyBudget budget(kBudget);
  http::BodyProgress progress;
  progress.allowance.setBudget(&budget);
  ScriptTransport transport(c.script);
  char chunk[65536];
  http::BodyRead r = http::readBody(c.framing, c.buffered, progress, transport, chunk, sizeof chunk);
  if (c.step == BodyStep::kDone) {
    EXPECT_EQ(r.consumed, c.buffered.size()) << "the buffered bytes all belong to the body";
  }
  int parks = 0;
  while (r.step == BodyStep::kPark && !transport.done()) {
    ++parks;
    r = http::readBody(c.framing, "", progress, transport, chunk, sizeof chunk);  // only the head stays buffered
  }
  EXPECT_EQ(r.step, c.step);
  EXPECT_EQ(parks, c.parks);
  EXPECT_EQ(r.failure, c.failure);
  EXPECT_EQ(r.readError, c.readError);
  EXPECT_EQ(r.overBudget, c.overBudget);
  EXPECT_EQ(transport.written, c.written);
  if (c.step == BodyStep::kDone) {
    EXPECT_EQ(progress.bytes, c.body);
    EXPECT_EQ(r.leftover, c.leftover);
  }
  // The body's storage is charged whole, and given back with it.
  EXPECT_EQ(budget.held(), progress.allowance.charged());
  if (progress.bytes.capacity() > std::string().capacity()) {  // storage of its own, not inside the string
    EXPECT_GE(budget.held(), progress.bytes.capacity());
  }
  progress.reset();
  EXPECT_EQ(budget.held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BodyReader, BodyReaderCases, testing::Range(std::size_t{0}, cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return std::string(cases()[info.param].name);
                         });

}  // namespace
