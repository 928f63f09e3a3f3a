/*
 * Sends raw HTTP requests to a running service and checks the profiling endpoints' status, headers
 * and body as they arrive on the wire. One server is started for the whole suite, and each request
 * opens a connection of its own. Expected values come from the test process itself: its command
 * line, the addresses of two linked functions and the kProfiles table. They can match only because
 * the server runs inside this process.
 */
#include "stages/pprof/pprof.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "stages/pprof/profiles.h"
#include "stages/pprof/sniff.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;

class PprofStage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing_support::TestServer>(testing_support::buildServiceApp);
  }
  static void TearDownTestSuite() { server_.reset(); }
  // The last argument tells the reader that an answer to HEAD ends after its headers, even though
  // Content-Length announces a body.
  RawResponse get(std::string_view target, std::string_view method = "GET",
                  std::string_view body = {}) {
    RawClient client(server_->port());
    return client.roundTrip(request(method, target, {}, body), method == "HEAD");
  }
  static std::unique_ptr<testing_support::TestServer> server_;
};
std::unique_ptr<testing_support::TestServer> PprofStage::server_;

struct RedirectCase {
  const char* target;
  int status;
  const char* location;  // empty: no Location header
};

// Anything that starts with "/debug/pprof" belongs to the stage, so "/debug/pprofxyz" is
// redirected to the index while "/debug/ppro" is a plain 404. All trailing slashes go in one
// redirect: "heap//" leads straight to "heap". Names are case-sensitive, so "Heap" counts as
// unknown and leads to the index. The query takes no part in the match.
TEST_F(PprofStage, DispatchesAndRedirectsByTheRawPath) {
  const RedirectCase cases[] = {
      {"/debug/pprof/", 200, ""},
      {"/debug/pprof", 302, "/debug/pprof/"},
      {"/debug/pprofxyz", 302, "/debug/pprof/"},
      {"/debug/pprof/heap/", 302, "/debug/pprof/heap"},
      {"/debug/pprof/heap//", 302, "/debug/pprof/heap"},
      {"/debug/pprof/nosuchprofile", 302, "/debug/pprof/"},
      {"/debug/pprof/Heap", 302, "/debug/pprof/"},
      {"/debug/pprof/cmdline?x=1", 200, ""},
      {"/DEBUG/PPROF/", 404, ""},
      {"/debug/ppro", 404, ""},
  };
  for (const RedirectCase& c : cases) {
    RawResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // An absent header reads as an empty string, which is what the rows with status 200 and 404
    // compare against.
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
  }
}

TEST_F(PprofStage, RedirectsEveryMethodAlike) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    RawResponse r = get("/debug/pprof/threads/", method);
    EXPECT_EQ(r.status, 302) << method;
    EXPECT_EQ(r.header("Location"), "/debug/pprof/threads") << method;
  }
}

// "%zz" is no valid escape because z is not a hexadecimal digit. The answer is a generic 500, not
// the redirect that an unknown profile name gets.
TEST_F(PprofStage, TargetThatCannotBeDecodedIsAnswered500) {
  // A request URI has no fragment: the "#%zz" belongs to its path and does not decode.
  RawResponse r = get("/debug/pprof/cmdline#%zz");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Internal Server Error");
}

TEST_F(PprofStage, EveryProfileAnswerCarriesNosniffTwice) {
  for (const char* target :
       {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/symbol",
        "/debug/pprof/threadcreate?debug=1", "/debug/pprof/heap?seconds=1&debug=1"}) {
    RawResponse r = get(target);
    std::vector<std::string> values = r.all("X-Content-Type-Options");
    // ASSERT rather than EXPECT, because the next lines index both elements. The heap target
    // combines "seconds" with "debug" and is refused, so refusals are held to the same headers.
    ASSERT_EQ(values.size(), 2u) << target;
    EXPECT_EQ(values[0], "nosniff") << target;
    EXPECT_EQ(values[1], "nosniff") << target;
    EXPECT_FALSE(r.header("X-Frame-Options").empty()) << target;  // the security stage ran too
  }
}

// The kernel ends every argument with a NUL, the last one included. Dropping that final byte turns
// "a\0b\0" into "a\0b", the joined form the endpoint answers with.
std::string ownCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!args.empty() && args.back() == '\0') args.pop_back();
  return args;
}

TEST_F(PprofStage, CmdlineIsTheArgumentsJoinedByNul) {
  RawResponse r = get("/debug/pprof/cmdline");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, ownCommandLine());
}

// The index page shows the table's listed rows in its order: a named profile
// with its count and a link to its text form, every other with an empty cell.
TEST_F(PprofStage, IndexListsTheTableInOrderWithCountsAndLinks) {
  using stages::pprof::kProfiles;
  using stages::pprof::Profile;
  RawResponse r = get("/debug/pprof/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  std::size_t listed = 0;
  std::size_t after = 0;
  for (const Profile& profile : kProfiles) {
    // A row without a description is served but not listed, so it must not count towards the
    // number of rows expected at the end.
    if (profile.description.empty()) continue;
    ++listed;
    std::string name(profile.path.substr(1));
    // A profile that has a counter links to its text form with "debug=1"; the others use the
    // table's own query, and the "?" is left out when that is empty.
    std::string query = profile.count != nullptr ? "debug=1" : std::string(profile.linkQuery);
    std::string link = "<a href=\"" + name + (query.empty() ? "" : "?" + query) + "\">" + name + "</a>";
    std::size_t at = r.body.find(link);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, after) << name << " is out of the table's order";
    after = at;
    // Searches backwards from the link to the start of its row; 8 is the length of "<tr><td>", so
    // cell points at the first character of the count.
    std::size_t cell = r.body.rfind("<tr><td>", at) + 8;
    std::string count = r.body.substr(cell, r.body.find("</td>", cell) - cell);
    if (profile.count == nullptr) {
      EXPECT_EQ(count, "") << name;
    } else {
      EXPECT_FALSE(count.empty()) << name;
      EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << name;
    }
    // threads has at least the server's.
    if (name == "threads") {
      EXPECT_GT(std::atoi(count.c_str()), 1);
    }
  }
  // Counting every row start catches rows the table does not list, which the search by link above
  // would miss.
  std::size_t rows = 0;
  for (std::size_t at = r.body.find("<tr><td>"); at != std::string::npos;
       at = r.body.find("<tr><td>", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, listed);  // and nothing else
}

// width is the least number of digits after "0x", padded with zeros: address 0x1234 with width 16
// gives "0x0000000000001234". The longest 64-bit result takes 19 bytes with its NUL.
std::string hex(const void* address, int width = 0) {
  char out[40];
  std::snprintf(out, sizeof out, "0x%0*llx", width,
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
  return out;
}

// A function pointer does not convert to a void pointer implicitly, hence the cast.
const void* addressOfPprof() {
  return reinterpret_cast<const void*>(&stages::profiling);
}
const void* addressOfSniffer() {
  return reinterpret_cast<const void*>(&stages::pprof::sniffContentType);
}

TEST_F(PprofStage, SymbolWithoutAddressesAnswersTheFirstLineAlone) {
  RawResponse r = get("/debug/pprof/symbol");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "num_symbols: 1\n");
}

// Answers come in the order asked, one line per address, with the demangled name and parameter
// types. string_view appears as the template it stands for, and the space in "> >" is the
// demangler's spelling.
TEST_F(PprofStage, SymbolPostResolvesOurOwnFunctions) {
  std::string body = hex(addressOfPprof()) + "+" + hex(addressOfSniffer());
  RawResponse r = get("/debug/pprof/symbol", "POST", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "num_symbols: 1\n" + hex(addressOfPprof()) + " stages::profiling()\n" +
                        hex(addressOfSniffer()) +
                        " stages::pprof::sniffContentType(std::basic_string_view<char, "
                        "std::char_traits<char> >)\n");
}

// The padded address is answered in its short form. 0x1 lies in no function and "nothex" is no
// number; both are skipped without ending the list.
TEST_F(PprofStage, SymbolReadsTheRawQueryZeroPaddedAndLeavesUnknownOut) {
  std::string query = hex(addressOfPprof(), 16) + "+0x1+nothex+" + hex(addressOfSniffer());
  RawResponse r = get("/debug/pprof/symbol?" + query);
  EXPECT_EQ(r.body, "num_symbols: 1\n" + hex(addressOfPprof()) + " stages::profiling()\n" +
                        hex(addressOfSniffer()) +
                        " stages::pprof::sniffContentType(std::basic_string_view<char, "
                        "std::char_traits<char> >)\n");
}

// Addresses joined by "+", each our own function's.
std::string repeatedAddresses(std::size_t count) {
  std::string body = hex(addressOfPprof());
  // Starts at 1 because the first address is already in place: a count of 3 gives three addresses
  // and two "+".
  for (std::size_t i = 1; i < count; ++i) body.append("+").append(hex(addressOfPprof()));
  return body;
}

// Tests both sides of the limit. Repeated addresses are not merged, so 10,000 of them give 10,000
// lines after the 15-byte first line, and that line still says 1.
TEST_F(PprofStage, SymbolRefusesMoreThanTenThousandAddressesUpFront) {
  const std::string line = hex(addressOfPprof()) + " stages::profiling()\n";
  RawResponse most = get("/debug/pprof/symbol", "POST", repeatedAddresses(10'000));
  EXPECT_EQ(most.status, 200);
  EXPECT_EQ(most.body.size(), std::string("num_symbols: 1\n").size() + 10'000 * line.size());
  RawResponse refused = get("/debug/pprof/symbol", "POST", repeatedAddresses(10'001));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "too many addresses: at most 10000\n");
}

TEST_F(PprofStage, SymbolHeadAnswersWithoutBody) {
  RawClient client(server_->port());
  RawResponse r =
      client.roundTrip(request("HEAD", "/debug/pprof/symbol?" + hex(addressOfPprof())), true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The length is the one GET would announce: with a 14-character address, 15 + 14 + 1 for the
  // space + 20 = 50.
  EXPECT_EQ(r.header("Content-Length"),
            std::to_string(std::string("num_symbols: 1\n").size() + hex(addressOfPprof()).size() +
                           1 + std::string("stages::profiling()\n").size()));
}

struct RefusalCase {
  const char* target;
  int status;
  const char* body;
};

TEST_F(PprofStage, SecondsIsRefusedWithDebugOrOnASnapshot) {
  const RefusalCase cases[] = {
      {"/debug/pprof/heap?seconds=1&debug=1", 400,
       "\"seconds\" cannot be combined with \"debug\"\n"},
      {"/debug/pprof/threads?seconds=1", 400,
       "the threads profile is a snapshot and takes no \"seconds\"\n"},
      {"/debug/pprof/allocs?seconds=abc", 400, "\"seconds\" must be a positive whole number\n"},
      {"/debug/pprof/mutex?seconds=-2", 400, "\"seconds\" must be a positive whole number\n"},
  };
  for (const RefusalCase& c : cases) {
    RawResponse r = get(c.target);
#if ANSP_PROFILING
    // A build without profiling answers 501 to each of these targets, so the detailed status and
    // text are compared only when the macro is set.
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
#else
    EXPECT_EQ(r.status, 501) << c.target;
#endif
  }
}

}  // namespace
