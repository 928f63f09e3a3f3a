// ctest-labels: concurrency
#include "stages/access_log/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <set>
#include <thread>

#include "stages/access_log/duration_format.h"
#include "support/chain_harness.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChainRequest;
using testing_support::runChain;
using testing_support::splitLines;

// An unlinked temporary file: an output that is not a terminal.
class TempFile {
 public:
  // mkstemp replaces the X's in place, so the name has to be a writable array. Once unlinked, the
  // file lives only as long as its descriptor: an aborted test leaves nothing in /tmp, but the
  // contents can be read through fd_ alone.
  TempFile() {
    char path[] = "/tmp/ansp-log-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
  }
  ~TempFile() { close(fd_); }
  int fd() const { return fd_; }
  // pread takes its own offset and leaves the descriptor's file position where the stage's last
  // write put it. A plain read would move that shared position and later lines would land in the
  // wrong place, so this may be called between requests.
  std::string contents() const {
    std::string text;
    char buf[65536];
    off_t offset = 0;
    ssize_t n;
    // Zero is the end of the file and -1 an error; both end the loop with what was read so far.
    while ((n = pread(fd_, buf, sizeof buf, offset)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      offset += n;
    }
    return text;
  }

 private:
  int fd_;
};

// A pseudo-terminal in raw mode: the stage's output is a terminal.
class Pty {
 public:
  Pty() {
    // The order matters: the slave side can be opened only after grantpt and unlockpt. O_NOCTTY
    // keeps the pair from becoming the controlling terminal of the test process.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    // cfmakeraw changes an existing set of attributes, so they are fetched first. Raw mode turns
    // output processing off; otherwise a line feed written to the slave would reach the master as
    // carriage return and line feed.
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
  }
  ~Pty() {
    close(slave_);
    close(master_);
  }
  int slave() const { return slave_; }
  // Reads until a line feed arrives.
  std::string readLine() {
    std::string text;
    char c;
    // Reading byte by byte takes nothing past the line feed, so a following line stays for the
    // next call. The read blocks while no output is there, and a failed read returns the part
    // received so far.
    while (text.empty() || text.back() != '\n') {
      if (read(master_, &c, 1) != 1) break;
      text.push_back(c);
    }
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// 14:03:07 local time on an ordinary day.
std::chrono::system_clock::time_point at140307() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 15 January 2026.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 15;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 7;
  // A negative value lets mktime find out whether daylight saving applies, so the result formats
  // back to 14:03:07 in the zone the test runs in.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Each call advances by the given step, so next() takes exactly one step.
std::function<std::chrono::steady_clock::time_point()> steppingClock(
    std::chrono::nanoseconds step) {
  // A std::function needs a copyable callable and an atomic cannot be copied, hence the shared
  // pointer. Copies of the clock therefore advance one common counter.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  return [now, step] {
    // fetch_add hands out the value before the step: with 182456ns the readings are 0, 182456,
    // 364912, and two neighbouring ones differ by exactly one step.
    return std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(now->fetch_add(step.count())));
  };
}

// With both clocks fixed, a line can be compared byte for byte: the time is 14:03:07 and the
// duration 182.456µs. An empty colors leaves the choice to the stage, while true or false settles
// it.
stages::AccessLogSettings fixedConfig(int fd, std::optional<bool> colors) {
  stages::AccessLogSettings config;
  config.fd = fd;
  config.colors = colors;
  config.wallClock = at140307;
  config.monotonic = steppingClock(182456ns);
  return config;
}

// Call this after app.use(accessLog), as the tests do, so that the stage wraps these handlers. The
// routes cover a plain success, an error turned into a 500, an error text with control characters
// and an unusual status.
void addRoutes(http::App& app) {
  app.get("/v1/ansprechpartner/all", [](http::RequestContext& ctx) {
    ctx.sendText("[]");
    return http::Error();
  });
  app.get("/fails", [](http::RequestContext&) { return http::makeError("broken"); });
  app.get("/evil",
          [](http::RequestContext&) { return http::makeError("bad \x1b]0;title\x07 text"); });
  app.get("/teapot", [](http::RequestContext& ctx) {
    // Two digits, to show that the status column is padded to three places.
    ctx.setStatus(99);
    return http::Error();
  });
}

// Below a minute one unit carries the fraction, with trailing zeros dropped: 1500ns gives 1.5µs.
// From a minute on the smaller units stay even when zero, as in 1h0m0s. Nothing is rounded:
// 999999ns remains 999.999µs, and 1000000001ns keeps all nine decimals.
TEST(DurationFormat, Table) {
  struct Row {
    std::chrono::nanoseconds in;
    const char* out;
  };
  const Row rows[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {182456ns, "182.456\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {100ms, "100ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {30s + 250ms, "30.25s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {100h, "100h0m0s"},
      {-1500ms, "-1.5s"},
  };
  for (const Row& row : rows) EXPECT_EQ(stages::formatDuration(row.in), row.out) << row.in.count();
}

// An escape followed by [ goes up to and including its final letter or @, or to the end of the
// text if none comes. Any other escape takes just one more character with it: of ESC ]0;t the 0;t
// stays, and in ESC ESC [0m the second escape is that character, so [0m stays.
TEST(StripEscapes, Table) {
  // One input is split into two literals because a hex escape swallows all hex digits that follow:
  // \x1bcb would be read as a single number.
  const std::pair<std::string, std::string> rows[] = {
      {"plain", "plain"},
      {"\x1b[92m200\x1b[0m", "200"},
      {"a\x1b[1;31mb", "ab"},
      {"a\x1b[@b", "ab"},
      {"a\x1b"
       "cb",
       "ab"},
      {"a\x1b]0;t\x07 b", "a0;t\x07 b"},
      {"end\x1b", "end"},
      {"open\x1b[123", "open"},
      {"\x1b\x1b[0mx", "[0mx"},
  };
  for (const auto& [in, out] : rows) {
    std::string got;
    stages::stripEscapes(in, got);
    EXPECT_EQ(got, out) << in;
  }
}

// Each row: input, as written with colours on (controls escaped too), and as
// written without them.
TEST(EscapeUnsafe, Table) {
  struct Row {
    const char* name;
    std::string in, colored, plain;
  };
  // Invalid or unsafe sequences are escaped in both columns, one \xNN per byte; ASCII controls and
  // DEL only in the coloured one. Several rows put sequences just outside a range beside those
  // inside it, so an off-by-one bound shows. Literals are split where a hex digit follows a hex
  // escape, and the strings with a NUL need their explicit length.
  const Row rows[] = {
      {"ascii", "/a/b", "/a/b", "/a/b"},
      {"escape", "\x1b[31m", "\\x1b[31m", "\x1b[31m"},
      {"nul", std::string("a\0b", 3), "a\\x00b", std::string("a\0b", 3)},
      {"c0 and del", "\r\n\t\x7f", "\\x0d\\x0a\\x09\\x7f", "\r\n\t\x7f"},
      {"printable utf-8", "/\xc3\xa4/\xe2\x82\xac/\xf0\x9f\x98\x80", "/\xc3\xa4/\xe2\x82\xac/\xf0\x9f\x98\x80",
       "/\xc3\xa4/\xe2\x82\xac/\xf0\x9f\x98\x80"},
      {"raw csi", "/\x9b" "2J", "/\\x9b2J", "/\\x9b2J"},
      {"encoded csi and nel", "/\xc2\x9b/\xc2\x85", "/\\xc2\\x9b/\\xc2\\x85", "/\\xc2\\x9b/\\xc2\\x85"},
      {"c1 edges", "\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9",
       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      {"bidi embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xa7\xe2\x80\xaf",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xae\xe2\x80\xa7\xe2\x80\xaf", "\\xe2\\x80\\xaa\\xe2\\x80\\xae\xe2\x80\xa7\xe2\x80\xaf"},
      {"bidi isolates", "\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa",
       "\xe2\x81\xa5\\xe2\\x81\\xa6\\xe2\\x81\\xa9\xe2\x81\xaa", "\xe2\x81\xa5\\xe2\\x81\\xa6\\xe2\\x81\\xa9\xe2\x81\xaa"},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80\xf5", "\\xf4\\x90\\x80\\x80\\xf5", "\\xf4\\x90\\x80\\x80\\xf5"},
      {"cut short, then valid", "\xe2\x82/\xc3\xa4\xc3", "\\xe2\\x82/\xc3\xa4\\xc3", "\\xe2\\x82/\xc3\xa4\\xc3"},
  };
  for (const Row& row : rows) {
    std::string colored, plain;
    // The function appends, so each mode gets its own empty string.
    stages::appendEscapedUnsafe(row.in, colored, true);
    stages::appendEscapedUnsafe(row.in, plain, false);
    EXPECT_EQ(colored, row.colored) << row.name;
    EXPECT_EQ(plain, row.plain) << row.name;
  }
}

struct LineCase {
  // It also becomes the suffix of the generated test name, so it must be unique and made of
  // letters, digits or underscores.
  const char* name;
  ChainRequest request;
  std::string plain;    // the line without colours
  std::string colored;  // the line with colours
};

// Test names and failure messages show the case by name.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

// It holds no state: it exists so that both tests below run over the same cases.
class AccessLogLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(AccessLogLine, PlainToAFile) {
  // Declared before the app, so it is destroyed after it and the descriptor stays open for as long
  // as the stage exists.
  TempFile file;
  http::App app;
  // No colour choice is given: the stage has to notice by itself that a file is not a terminal.
  app.use(stages::accessLog(fixedConfig(file.fd(), std::nullopt)));
  addRoutes(app);
  runChain(app, GetParam().request);
  EXPECT_EQ(file.contents(), GetParam().plain + "\n");
}

TEST_P(AccessLogLine, ColouredWhenColoursAreOn) {
  TempFile file;
  http::App app;
  // An explicit true wins over the output being a plain file.
  app.use(stages::accessLog(fixedConfig(file.fd(), true)));
  addRoutes(app);
  runChain(app, GetParam().request);
  EXPECT_EQ(file.contents(), GetParam().colored + "\n");
}

// Macros rather than constants, so that they join with the neighbouring literals into one expected
// string. In the cases below 200 is green, 404 and 405 are yellow, 500 and 99 are red; the method
// has a colour of its own, and an error text is red while the placeholder - has none.
#define RESET "\x1b[0m"
#define RED "\x1b[91m"
#define GREEN "\x1b[92m"
#define YELLOW "\x1b[93m"
#define CYAN "\x1b[96m"
#define BLUE "\x1b[94m"

// The fields are time, status, duration, client, method, path and error, with - for no error. The
// duration is right-aligned to 13 characters: 182.456µs has 9, so 4 spaces precede it. The path is
// logged without its query. Plain output drops escape sequences, coloured output shows them as
// text: /evil followed by ESC [2J is /evil in one and /evil\x1b[2J in the other.
INSTANTIATE_TEST_SUITE_P(
    Requests, AccessLogLine,
    ::testing::Values(
        LineCase{
            "Route",
            {"GET", "/v1/ansprechpartner/all?x=1"},
            "14:03:07 | 200 |     182.456\u00b5s | 192.0.2.10 | GET | /v1/ansprechpartner/all | -",
            "14:03:07 | " GREEN "200" RESET " |     182.456\u00b5s | 192.0.2.10 | " CYAN "GET" RESET
            " | /v1/ansprechpartner/all | -"},
        LineCase{"NotFound",
                 {"DELETE", "/nowhere", {}, ""},
                 "14:03:07 | 404 |     182.456\u00b5s | 0.0.0.0 | DELETE | /nowhere | Cannot "
                 "DELETE /nowhere",
                 "14:03:07 | " YELLOW "404" RESET " |     182.456\u00b5s | 0.0.0.0 | " RED
                 "DELETE" RESET " | /nowhere | " RED "Cannot DELETE /nowhere" RESET},
        LineCase{"HandlerError",
                 {"GET", "/fails", {}, "2001:db8::1"},
                 "14:03:07 | 500 |     182.456\u00b5s | 2001:db8::1 | GET | /fails | broken",
                 "14:03:07 | " RED "500" RESET " |     182.456\u00b5s | 2001:db8::1 | " CYAN
                 "GET" RESET " | /fails | " RED "broken" RESET},
        LineCase{"OptionsMethod",
                 {"OPTIONS", "/teapot"},
                 "14:03:07 | 405 |     182.456\u00b5s | 192.0.2.10 | OPTIONS | /teapot | Method "
                 "Not Allowed",
                 "14:03:07 | " YELLOW "405" RESET " |     182.456\u00b5s | 192.0.2.10 | " BLUE
                 "OPTIONS" RESET " | /teapot | " RED "Method Not Allowed" RESET},
        LineCase{"StatusWidth",
                 {"GET", "/teapot"},
                 "14:03:07 |  99 |     182.456\u00b5s | 192.0.2.10 | GET | /teapot | -",
                 "14:03:07 | " RED " 99" RESET " |     182.456\u00b5s | 192.0.2.10 | " CYAN
                 "GET" RESET " | /teapot | -"},
        LineCase{
            "EscapesInPathAndError",
            {"GET", "/evil\x1b[2J\x1b[31m"},
            "14:03:07 | 404 |     182.456\u00b5s | 192.0.2.10 | GET | /evil | Cannot GET /evil",
            "14:03:07 | " YELLOW "404" RESET " |     182.456\u00b5s | 192.0.2.10 | " CYAN
            "GET" RESET " | /evil\\x1b[2J\\x1b[31m | " RED
            "Cannot GET /evil\\x1b[2J\\x1b[31m" RESET},
        LineCase{
            "ControlSequenceInErrorText",
            {"GET", "/evil"},
            "14:03:07 | 500 |     182.456\u00b5s | 192.0.2.10 | GET | /evil | bad 0;title\x07 text",
            "14:03:07 | " RED "500" RESET " |     182.456\u00b5s | 192.0.2.10 | " CYAN "GET" RESET
            " | /evil | " RED "bad \\x1b]0;title\\x07 text" RESET},
        LineCase{
            "UnsafeUnicodeInPathAndError",
            {"GET", "/a\x9b" "b\xc2\x85" "c\xe2\x80\xa8" "d\xe2\x80\xae" "e\xc3\xa4"},
            "14:03:07 | 404 |     182.456\u00b5s | 192.0.2.10 | GET | "
            "/a\\x9bb\\xc2\\x85c\\xe2\\x80\\xa8d\\xe2\\x80\\xaee\xc3\xa4 | Cannot GET "
            "/a\\x9bb\\xc2\\x85c\\xe2\\x80\\xa8d\\xe2\\x80\\xaee\xc3\xa4",
            "14:03:07 | " YELLOW "404" RESET " |     182.456\u00b5s | 192.0.2.10 | " CYAN "GET" RESET
            " | /a\\x9bb\\xc2\\x85c\\xe2\\x80\\xa8d\\xe2\\x80\\xaee\xc3\xa4 | " RED
            "Cannot GET /a\\x9bb\\xc2\\x85c\\xe2\\x80\\xa8d\\xe2\\x80\\xaee\xc3\xa4" RESET}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccessLog, AnswersErrorsAndReturnsSuccess) {
  TempFile file;
  http::App app;
  // It starts as an error, so the check for success below fails if the outer handler never ran.
  http::Error seen = http::makeError("not yet");
  // Registered ahead of the access log, this handler wraps it and sees what the stage returns: no
  // error, since the stage has already turned it into an answer.
  app.use([&seen](http::RequestContext& ctx) -> http::Task {
    seen = co_await ctx.next();
    co_return seen;
  });
  app.use(stages::accessLog(fixedConfig(file.fd(), false)));
  addRoutes(app);
  testing_support::ChainResponse r = runChain(app, {"GET", "/fails"});
  EXPECT_FALSE(seen);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "broken");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

// When the error handler itself fails, its 418 gives way to 500. The default text fills the body
// only if the handler wrote none; text already written, such as partial, is kept.
TEST(AccessLog, FailingErrorHandlerLeaves500) {
  struct Row {
    bool writesBody;
    std::string body;
  };
  for (const Row& row : {Row{false, "Internal Server Error"}, Row{true, "partial"}}) {
    TempFile file;
    http::App app;
    stages::AccessLogSettings config = fixedConfig(file.fd(), false);
    // Capturing row by reference is fine because the app and its settings are gone before the loop
    // moves on to the next row.
    config.errorHandler = [&row](http::RequestContext& ctx, const http::Error&) {
      ctx.setStatus(418);
      if (row.writesBody) ctx.sendText("partial");
      return http::makeError("handler failed");
    };
    app.use(stages::accessLog(config));
    addRoutes(app);
    testing_support::ChainResponse r = runChain(app, {"GET", "/fails"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(file.contents(),
              "14:03:07 | 500 |     182.456\u00b5s | 192.0.2.10 | GET | /fails | broken\n")
        << "the error column holds the error of next";
  }
}

TEST(AccessLog, TerminalTest) {
  struct Row {
    const char* term;
    const char* noColor;
    bool colored;
  };
  // A null stands for a value that is not set. Among these rows colour is turned off by the
  // terminal type dumb or by a noColor of exactly 1; 0, true and the empty text leave it on.
  const Row rows[] = {
      {"xterm-256color", nullptr, true},
      {nullptr, nullptr, true},
      {"xterm", "0", true},
      {"xterm", "", true},
      {"xterm", "true", true},
      {"xterm", "1", false},
      {"dumb", nullptr, false},
  };
  for (const Row& row : rows) {
    Pty pty;
    stages::AccessLogSettings settings = fixedConfig(pty.slave(), std::nullopt);
    if (row.term != nullptr) settings.term = row.term;
    if (row.noColor != nullptr) settings.noColor = row.noColor;
    http::App app;
    app.use(stages::accessLog(settings));
    addRoutes(app);
    runChain(app, {"GET", "/v1/ansprechpartner/all"});
    std::string line = pty.readLine();
    // The first check wants the green status exactly when colour is expected; the second makes
    // sure that a plain line holds no escape at all, not just no green.
    EXPECT_EQ(line.find(GREEN "200" RESET) != std::string::npos, row.colored) << line;
    EXPECT_EQ(line.find('\x1b') != std::string::npos, row.colored) << line;
  }
}

TEST(AccessLog, ClockTextIsRefreshed) {
  TempFile file;
  // Shared, so that copies of the clock function see the jump made later in the test.
  auto offset = std::make_shared<std::atomic<int>>(0);
  stages::AccessLogSettings config = fixedConfig(file.fd(), false);
  config.wallClock = [offset] { return at140307() + std::chrono::seconds(offset->load()); };
  config.clockInterval = 5ms;
  http::App app;
  app.use(stages::accessLog(config));
  addRoutes(app);
  runChain(app, {"GET", "/v1/ansprechpartner/all"});
  // One minute ahead: 14:03:07 becomes 14:04:07, while the text the stage holds may still be the
  // old one.
  offset->store(60);
  std::string last;
  // The refresh happens at some later moment, so the test polls, for about ten seconds at least
  // before it gives up. rfind with position 0 matches at the start of the line only.
  for (int i = 0; i < 2000 && last.rfind("14:04:07", 0) != 0; ++i) {
    std::this_thread::sleep_for(5ms);
    runChain(app, {"GET", "/v1/ansprechpartner/all"});
    // The first request already left a line, so back() has something to return.
    last = splitLines(file.contents()).back();
  }
  EXPECT_EQ(splitLines(file.contents()).front().substr(0, 8), "14:03:07");
  EXPECT_EQ(last.substr(0, 8), "14:04:07");
}

TEST(AccessLog, ReportsAFailedWriteOnStandardErrorAsLastResort) {
  int errors[2];
  ASSERT_EQ(pipe(errors), 0);
  // Descriptor -1 makes the write fail with EBADF, the source of the text expected below.
  stages::AccessLogSettings config = fixedConfig(-1, false);
  config.errorFd = errors[1];
  http::App app;
  app.use(stages::accessLog(config));
  addRoutes(app);
  testing_support::ChainResponse r = runChain(app, {"GET", "/v1/ansprechpartner/all"});
  EXPECT_EQ(r.status, 200) << "the answer is unaffected";
  // Closed before reading: if the stage had reported nothing, the read would return 0 instead of
  // waiting forever.
  close(errors[1]);
  char buf[256];
  ssize_t n = read(errors[0], buf, sizeof buf);
  close(errors[0]);
  // A failed read gives -1, which must not turn into a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
            "Failed to write to log, Bad file descriptor\n");
}

// A failing output leaves one line on standard error when it starts, then one
// per interval with the lines lost meanwhile, and one when it works again.
TEST(AccessLog, AFailingOutputIsReportedOncePerIntervalNotPerLine) {
  int errors[2];
  ASSERT_EQ(pipe(errors), 0);
  // Writes to /dev/full fail with ENOSPC, while opening it succeeds.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto elapsed = std::make_shared<std::atomic<long>>(0);  // seconds
  stages::AccessLogSettings config = fixedConfig(full, false);
  config.errorFd = errors[1];
  // Time moves only when the test stores a new value, so all of the first 100 requests fall into
  // the same instant and into one report interval.
  config.monotonic = [elapsed] { return std::chrono::steady_clock::time_point(std::chrono::seconds(elapsed->load())); };
  http::App app;
  app.use(stages::accessLog(config));
  addRoutes(app);
  for (int i = 0; i < 100; ++i) runChain(app, {"GET", "/v1/ansprechpartner/all"});
  // Past the interval, the next failure reports again. Its count takes in its own line: 99
  // unreported losses from the first round plus this one make 100. The other four requests stay
  // unreported until the output recovers.
  elapsed->store(61);
  for (int i = 0; i < 5; ++i) runChain(app, {"GET", "/v1/ansprechpartner/all"});
  TempFile file;
  // dup2 puts the file behind the same descriptor number, so the output starts working under the
  // stage without any change to its settings.
  ASSERT_GE(dup2(file.fd(), full), 0);
  for (int i = 0; i < 3; ++i) runChain(app, {"GET", "/v1/ansprechpartner/all"});
  // The reading loop below ends only when the last write end of the pipe is closed.
  close(errors[1]);
  close(full);
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = read(errors[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(errors[0]);
  EXPECT_EQ(text,
            "Failed to write to log, No space left on device\n"
            "Failed to write to log, No space left on device (100 lines lost since the last report)\n"
            "Writing to log works again (4 lines lost since the last report)\n");
  // Lost lines are counted but not written later: just the three requests after the recovery are
  // in the file.
  EXPECT_EQ(splitLines(file.contents()).size(), 3u);
}

TEST(AccessLog, AVanishedReaderIsAFailedWriteNotTheEndOfTheProcess) {
  int output[2];
  int errors[2];
  ASSERT_EQ(pipe(output), 0);
  ASSERT_EQ(pipe(errors), 0);
  // With no reader left, a write to the pipe raises SIGPIPE, which by default ends the process.
  // The stage has to get the plain EPIPE error instead, report it and still answer with 200.
  close(output[0]);
  stages::AccessLogSettings config = fixedConfig(output[1], false);
  config.errorFd = errors[1];
  http::App app;
  app.use(stages::accessLog(config));
  addRoutes(app);
  testing_support::ChainResponse r = runChain(app, {"GET", "/v1/ansprechpartner/all"});
  EXPECT_EQ(r.status, 200);
  close(output[1]);
  close(errors[1]);
  char buf[256];
  ssize_t n = read(errors[0], buf, sizeof buf);
  close(errors[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
            "Failed to write to log, Broken pipe\n");
}

TEST(AccessLog, SixteenThreadsWriteWholeLines) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 500;
  TempFile file;
  stages::AccessLogSettings config;
  config.fd = file.fd();
  config.colors = false;
  http::App app;
  app.use(stages::accessLog(config));
  // It answers any path without calling next, so no routes are needed and every line should show
  // 200 and no error.
  app.use([](http::RequestContext&) { return http::Error(); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&app, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and request number make each path unique, and the 200 trailing characters make a
        // torn or mixed line show up in the field checks.
        std::string path =
            "/t" + std::to_string(t) + "/r" + std::to_string(i) + "/" + std::string(200, 'x');
        runChain(app, {"GET", path});
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string text = file.contents();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::string> paths;
  for (const std::string& line : lines) {
    std::vector<std::string> f = testing_support::splitFields(line, " | ");
    ASSERT_EQ(f.size(), 7u) << line;
    EXPECT_EQ(f[0].size(), 8u) << line;
    EXPECT_EQ(f[1], "200") << line;
    // Counted in characters, as µ takes two bytes. The width is a minimum, so a longer duration
    // may exceed 13.
    EXPECT_GE(stages::utf8Length(f[2]), 13u) << line;
    EXPECT_EQ(f[3], "192.0.2.10") << line;
    EXPECT_EQ(f[4], "GET") << line;
    EXPECT_TRUE(f[5].starts_with("/t") && f[5].ends_with("/" + std::string(200, 'x'))) << line;
    EXPECT_EQ(f[6], "-") << line;
    paths.insert(f[5]);
  }
  // Together with the line count of 16 * 500 = 8000 this rules out a line written twice in place
  // of a lost one.
  EXPECT_EQ(paths.size(), lines.size());
}

}  // namespace
