// Requests whose framing two parties could read differently are refused with
// 400 and the connection closes; no byte of such a request is ever served as
// a request of its own. Every case ends with a second, harmless request: it
// must never be answered. Each case is fed whole, in 7-byte pieces and one
// byte at a time, so the outcome cannot depend on how the bytes arrive.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "http/app.h"
#include "http/connection.h"
#include "http/request_context.h"
#include "support/memory_transport.h"

namespace {

using PieceTransport = testing_support::MemoryTransport;

// What one run over a scripted input leaves behind: the bytes written, the requests that reached
// the application, and how the connection ended.
struct Served {
  std::string output;
  std::vector<std::string> requests;  // "METHOD target body" of every dispatched request
  // True only if the last outcome was kClose. A run that stops because its input is used up leaves
  // this false.
  bool closed = false;
};

// Runs the connection code on an in-memory transport, without sockets or threads. The input is the
// whole conversation of one client, and piece sets how many bytes arrive at a time. The result
// gathers the transport's output and the requests recorded by the middleware.
Served serve(const std::string& input, std::size_t piece) {
  Served s;
  http::App app;
  // A middleware takes the place of routes here: it sees a request whatever its method and target
  // are, so a request wrongly cut out of a body would be recorded too. It holds s by reference,
  // which works because s outlives the app's use in this function.
  app.use([&s](http::RequestContext& ctx) -> http::Error {
    // The three parts are joined by single blanks, so a request without a body leaves a trailing
    // blank, as in "GET /a ".
    s.requests.push_back(std::string(ctx.method()) + " " + std::string(ctx.target()) + " " +
                         std::string(ctx.request().body));
    ctx.sendText("ok");
    return {};
  });
  PieceTransport transport(input, piece);
  // State, context and scratch buffer live outside the loop because serveConnection can return
  // with the connection parked while input is left. The next call has to continue with the same
  // objects.
  http::ConnectionState state;
  http::RequestContext ctx(app);
  std::string scratch;
  http::Outcome outcome;
  do {
    // kPark means that the connection stays open and waits for more. With input left the loop goes
    // on serving; with the input exhausted it must stop, as nothing further will ever arrive. An
    // outcome other than kPark ends it at once.
    outcome = http::serveConnection(app, state, transport, ctx, scratch);
  } while (outcome == http::Outcome::kPark && !transport.exhausted());
  s.output = transport.output;
  s.closed = outcome == http::Outcome::kClose;
  return s;
}

// Every answer carries exactly one Date header; the bodies here never hold one.
std::size_t countAnswers(const std::string& output) {
  // The leading line break in the search text ties each match to the start of a header line. The
  // search resumes one byte behind the last match, so it moves forward and ends at npos; an output
  // without answers counts as 0.
  std::size_t n = 0;
  for (std::size_t pos = output.find("\r\nDate: "); pos != std::string::npos;
       pos = output.find("\r\nDate: ", pos + 1)) {
    ++n;
  }
  return n;
}

// A literal with NUL bytes inside, whole.
template <std::size_t N>
std::string withNul(const char (&literal)[N]) {
  // N includes the NUL that ends every string literal, hence N - 1. Building the string from a
  // plain pointer would stop at the first NUL: "GET /a\0b HTTP/1.1" would shrink to "GET /a", and
  // the case would no longer test a NUL at all.
  return std::string(literal, N - 1);
}

// Sound on its own, even without a Host header, as the accepted case without_host shows. If the
// parser ever resumed behind a refused request, this one would be dispatched and recorded under
// its telling target.
constexpr std::string_view kFollower = "GET /smuggled HTTP/1.1\r\n\r\n";

struct RefusedCase {
  const char* name;
  std::string bytes;  // one request; kFollower is appended
  // Rows name a status only where it differs from 400, which here means 413 for a well-formed size
  // that is too large.
  int status = 400;
};

// The table is built on the first call and then stays in place. The parameter generator, the name
// function and the test body can therefore call this in any order and keep references to its rows.
const std::vector<RefusedCase>& refusedCases() {
  // Many rows are built so that a lenient reader would find a complete request. "1 2" with its
  // blank dropped reads as 12, and twelve body bytes follow. The 17 hex digits 10000000000000003
  // are 2^64 + 3, which cut to 64 bits leaves 3, just the size of "abc". Form goes before size:
  // twenty digits with the value 3 give 400, while nineteen nines are a proper number and give
  // 413.
  static const std::vector<RefusedCase> cases = {
      // Content-Length and Transfer-Encoding together, in both orders.
      {"cl_then_te",
       "POST /a HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"te_then_cl",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
      {"te_with_cl_zero",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n"},
      // Several differing lengths.
      {"two_lengths", "POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"},
      {"length_list", "POST /a HTTP/1.1\r\nContent-Length: 3, 5\r\n\r\nabcde"},
      {"length_list_empty_item", "POST /a HTTP/1.1\r\nContent-Length: 3,\r\n\r\nabc"},
      // Lengths that are not plain decimal numbers.
      {"length_plus", "POST /a HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc"},
      {"length_minus", "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
      {"length_hex", "POST /a HTTP/1.1\r\nContent-Length: 0x3\r\n\r\nabc"},
      {"length_fraction", "POST /a HTTP/1.1\r\nContent-Length: 3.0\r\n\r\nabc"},
      {"length_exponent", "POST /a HTTP/1.1\r\nContent-Length: 3e0\r\n\r\nabc"},
      {"length_inner_blank", "POST /a HTTP/1.1\r\nContent-Length: 1 2\r\n\r\nabcdefghijkl"},
      {"length_empty", "POST /a HTTP/1.1\r\nContent-Length:\r\n\r\n"},
      {"length_letters", "POST /a HTTP/1.1\r\nContent-Length: 3a\r\n\r\nabc"},
      {"length_twenty_digits",
       "POST /a HTTP/1.1\r\nContent-Length: 00000000000000000003\r\n\r\nabc"},
      {"length_arabic_digit", "POST /a HTTP/1.1\r\nContent-Length: \xd9\xa3\r\n\r\nabc"},
      {"length_too_large", "POST /a HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", 413},
      {"length_huge", "POST /a HTTP/1.1\r\nContent-Length: 9999999999999999999\r\n\r\n", 413},
      // Transfer codings other than one final "chunked".
      {"te_gzip", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n"},
      {"te_identity", "POST /a HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n"},
      {"te_chunked_then_gzip",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"},
      {"te_gzip_then_chunked",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"te_chunked_twice_list",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
      {"te_two_headers",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n"},
      {"te_empty", "POST /a HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n0\r\n\r\n"},
      {"te_prefix", "POST /a HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n"},
      {"te_parameter", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n"},
      {"te_vertical_tab", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\x0b\r\n\r\n0\r\n\r\n"},
      // HTTP/1.0 has no chunked coding: its framing is faulty even when kept alive.
      {"te_on_http10_keep_alive",
       "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      // Chunk sizes that are invalid or overflow.
      {"chunk_size_letter",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\ng\r\n\r\n0\r\n\r\n"},
      {"chunk_size_negative",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n0\r\n\r\n"},
      {"chunk_size_hex_prefix",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n"},
      {"chunk_size_blank_before",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n 3\r\nabc\r\n0\r\n\r\n"},
      {"chunk_size_blank_after",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n"},
      {"chunk_size_missing",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\nabc\r\n0\r\n\r\n"},
      {"chunk_size_17_digits",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n10000000000000003\r\nabc\r\n0\r\n\r\n"},
      {"chunk_size_wraps_to_small",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n100000000000000000000000000000003\r\nabc\r\n0\r\n\r\n"},
      {"chunk_size_max",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc\r\n0\r\n\r\n",
       413},
      {"chunk_size_bare_lf",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n"},
      {"chunk_data_too_long",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n"},
      {"chunk_data_bare_lf",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n"},
      // Chunk extensions that overflow or hold control bytes.
      {"chunk_extension_overflow", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;" +
                                       std::string(5000, 'x') + "\r\nabc\r\n0\r\n\r\n"},
      {"chunk_extension_bare_lf",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a\nabc\r\n0\r\n\r\n"},
      {"chunk_extension_nul",
       withNul("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a\0b\r\nabc\r\n0\r\n\r\n")},
      {"chunk_extension_bare_cr",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a\rb\r\nabc\r\n0\r\n\r\n"},
      {"trailer_overflow", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
                               std::string(5000, 'x') + "\r\n\r\n"},
      {"trailer_bare_cr",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: a\rb\r\n\r\n"},
      {"last_chunk_bare_lf", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\n"},
      // Obsolete line folding.
      {"obs_fold_blank", "GET /a HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n"},
      {"obs_fold_tab", "GET /a HTTP/1.1\r\nX-A: a\r\n\tb\r\n\r\n"},
      {"obs_fold_first_line", "GET /a HTTP/1.1\r\n X-A: a\r\n\r\n"},
      {"obs_fold_length", "POST /a HTTP/1.1\r\nContent-Length:\r\n 3\r\n\r\nabc"},
      // Whitespace between a header name and its colon.
      {"blank_before_colon", "POST /a HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc"},
      {"tab_before_colon", "POST /a HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n"},
      {"blank_inside_name", "GET /a HTTP/1.1\r\nX A: a\r\n\r\n"},
      // Bare CR, NUL and other control bytes in the head.
      {"bare_cr_request_line", "GET /a\r HTTP/1.1\r\n\r\n"},
      {"bare_cr_header_value", "GET /a HTTP/1.1\r\nX-A: a\rb\r\n\r\n"},
      {"bare_cr_header_name", "GET /a HTTP/1.1\r\nX\r-A: a\r\n\r\n"},
      {"bare_cr_line_end", "GET /a HTTP/1.1\r\nX-A: a\r\rX-B: b\r\n\r\n"},
      {"bare_lf_line_end", "GET /a HTTP/1.1\nX-A: a\r\n\r\n"},
      {"bare_lf_header_end", "GET /a HTTP/1.1\r\nX-A: a\nX-B: b\r\n\r\n"},
      {"nul_request_line", withNul("GET /a\0b HTTP/1.1\r\n\r\n")},
      {"nul_header_value", withNul("GET /a HTTP/1.1\r\nX-A: a\0b\r\n\r\n")},
      {"nul_header_name", withNul("GET /a HTTP/1.1\r\nX\0A: a\r\n\r\n")},
      {"control_header_value", "GET /a HTTP/1.1\r\nX-A: a\x01z\r\n\r\n"},
      {"escape_header_value", "GET /a HTTP/1.1\r\nX-A: a\x1b[0m\r\n\r\n"},
      {"del_header_value", "GET /a HTTP/1.1\r\nX-A: a\x7fz\r\n\r\n"},
      {"control_request_target", "GET /a\x01 HTTP/1.1\r\n\r\n"},
      {"tab_in_request_line", "GET\t/a HTTP/1.1\r\n\r\n"},
      {"control_in_header_name", "GET /a HTTP/1.1\r\nX\x01A: a\r\n\r\n"},
      // Request lines that do not split into exactly three parts.
      {"two_blanks_after_method", "GET  /a HTTP/1.1\r\n\r\n"},
      {"blank_after_version", "GET /a HTTP/1.1 \r\n\r\n"},
      {"blank_inside_target", "GET /a b HTTP/1.1\r\n\r\n"},
      {"missing_version", "GET /a\r\n\r\n"},
      {"version_lower_case", "GET /a http/1.1\r\n\r\n"},
      {"version_two", "GET /a HTTP/2.0\r\n\r\n"},
      {"version_long", "GET /a HTTP/1.10\r\n\r\n"},
      {"no_colon", "GET /a HTTP/1.1\r\nX-A a\r\n\r\n"},
      {"empty_name", "GET /a HTTP/1.1\r\n: a\r\n\r\n"},
  };
  return cases;
}

// The parameter is an index into refusedCases(), not the row itself. The same index selects the
// row in the test body and its name in the instantiation below.
class Refused : public ::testing::TestWithParam<std::size_t> {};

// Each row runs once per piece size, and every run has to show the same picture: one error answer
// at the very start of the output, a closed connection, and no trace of the follower.
TEST_P(Refused, AnswersItsErrorOnceAndCloses) {
  const RefusedCase& c = refusedCases()[GetParam()];
  // The first size, 1048576 bytes, is larger than any input here, whose longest rows carry 5000
  // filler bytes, so it delivers everything at once. One byte at a time puts a break between every
  // CR and its LF, and seven puts breaks at odd places inside names and numbers.
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
    // The follower is turned into a string first because a string and a string_view cannot be
    // joined with the plus operator.
    Served s = serve(c.bytes + std::string(kFollower), piece);
    std::string statusLine = "HTTP/1.1 " + std::to_string(c.status) + " ";
    // Searching backwards from position 0 can only match at position 0, so this is a test for a
    // prefix. It also rules out that a 200 answer was written ahead of the error.
    EXPECT_EQ(s.output.rfind(statusLine, 0), 0u) << s.output;
    // Together with the prefix check this shows that the follower got no answer of its own,
    // neither a 200 nor a second error.
    EXPECT_EQ(countAnswers(s.output), 1u) << s.output;
    EXPECT_NE(s.output.find("\r\nConnection: close\r\n"), std::string::npos) << s.output;
    EXPECT_NE(s.output.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_TRUE(s.closed);
    // A row may pass although its own request was dispatched; what must not occur is the
    // follower's target anywhere in a record, be it as a target or inside a body.
    for (const std::string& r : s.requests) EXPECT_EQ(r.find("/smuggled"), std::string::npos) << r;
    // The wording is checked only for 400 answers to requests that never reached the application.
    // The 413 rows are left out, as they do not share these two prefixes.
    if (c.status == 400 && s.requests.empty()) {
      std::size_t body = s.output.find("\r\n\r\n");
      // This has to stop the test on failure: npos + 4 would wrap around to 3, and the comparison
      // below would look into the status line.
      ASSERT_NE(body, std::string::npos);
      // The offset of 4 skips the empty line that ends the head. 36 and 33 are the lengths of the
      // two prefixes with their trailing blank, so whatever detail follows them is left open. A
      // change of wording has to change the number with it.
      EXPECT_TRUE(s.output.compare(body + 4, 36, "error when reading request headers: ") == 0 ||
                  s.output.compare(body + 4, 33, "error when reading request body: ") == 0)
          << s.output;
    }
  }
}

// The range is half open, so its end can be the table size itself: the indexes run from 0 to size
// - 1, and a new row is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Smuggling, Refused,
                         ::testing::Range(std::size_t{0}, refusedCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // GoogleTest demands unique names made of letters, digits and
                           // underscores, so the row names have to keep to that.
                           return std::string(refusedCases()[info.param].name);
                         });

// Framings that are sound: the body is the body, and the next request follows.
struct AcceptedCase {
  const char* name;
  std::string bytes;
  // Must match the record made in serve() byte for byte, including the blank that stays at the end
  // when there is no body.
  std::string firstRequest;  // as recorded: method, target, body
};

// The first two rows carry a body that is itself a full request, byte for byte the follower of the
// refused rows. It is 26 bytes long, written as 26 in Content-Length and as 1a in the chunk size.
// A parser that lost track of the body would dispatch it as a request. The row with the trailer
// shows the same number in a place where it must have no effect on the framing.
const std::vector<AcceptedCase>& acceptedCases() {
  static const std::vector<AcceptedCase> cases = {
      {"length_body_looks_like_request",
       "POST /a HTTP/1.1\r\nContent-Length: 26\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       "POST /a GET /smuggled HTTP/1.1\r\n\r\n"},
      {"chunked_body_looks_like_request",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nGET /smuggled "
       "HTTP/1.1\r\n\r\n\r\n0\r\n\r\n",
       "POST /a GET /smuggled HTTP/1.1\r\n\r\n"},
      {"identical_lengths", "POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "POST /a abc"},
      {"identical_length_list", "POST /a HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc",
       "POST /a abc"},
      {"length_leading_zeros", "POST /a HTTP/1.1\r\nContent-Length: 003\r\n\r\nabc", "POST /a abc"},
      {"te_upper_case",
       "POST /a HTTP/1.1\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST /a abc"},
      {"chunk_extension",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;name=\"v\"\r\nabc\r\n0;x\r\n\r\n",
       "POST /a abc"},
      {"chunk_size_upper_hex",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "POST /a 0123456789"},
      // A length in the trailer is discarded with the trailer.
      {"trailer_with_length",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nContent-Length: "
       "26\r\n\r\n",
       "POST /a abc"},
      {"without_host", "GET /a HTTP/1.1\r\n\r\n", "GET /a "},
      {"leading_empty_line", "\r\nGET /a HTTP/1.1\r\n\r\n", "GET /a "},
      {"header_value_tab_and_obs_text", "GET /a HTTP/1.1\r\nX-A:\ta\t\xe4\r\n\r\n", "GET /a "},
  };
  return cases;
}

class Accepted : public ::testing::TestWithParam<std::size_t> {};

// The counterpart to the refused rows: the second request is harmless again, but here it has to be
// served, which works only if the end of the first one was found to the byte.
TEST_P(Accepted, ServesTheRequestThenTheNextOne) {
  const AcceptedCase& c = acceptedCases()[GetParam()];
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
    // If the body of "abc" were taken as two or four bytes, the next request line would start with
    // a stray "c" or lack its "G", and the record below would differ.
    Served s = serve(c.bytes + "GET /next HTTP/1.1\r\n\r\n", piece);
    // Stops the test on a wrong count, because the next two lines index into the list.
    ASSERT_EQ(s.requests.size(), 2u) << s.output;
    EXPECT_EQ(s.requests[0], c.firstRequest);
    EXPECT_EQ(s.requests[1], "GET /next ");
    EXPECT_EQ(countAnswers(s.output), 2u) << s.output;
    EXPECT_EQ(s.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << s.output;
    // The run ended because the input was used up while the connection was parked, so sound
    // framing does not cost the client its connection.
    EXPECT_FALSE(s.closed);
  }
}

INSTANTIATE_TEST_SUITE_P(Smuggling, Accepted,
                         ::testing::Range(std::size_t{0}, acceptedCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(acceptedCases()[info.param].name);
                         });

}  // namespace
