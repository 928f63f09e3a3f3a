// ctest-labels: concurrency
#include "stages/compress/compress.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "http/app.h"
#include "stages/access_log/access_log.h"
#include "stages/compress/encoders.h"
#include "support/compress_decode.h"
#include "support/raw_client.h"
#include "support/chain_client.h"
#include "support/test_server.h"

namespace {

using compress_testing::decodeBody;
using compress_testing::jsonBody;
using testing_support::ChainClient;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;
using testing_support::ChainServer;

// An empty text gives the fallback, so a request that leaves out X-Size or X-Seed gets the
// default. A text that is not a number makes std::stoul throw.
std::size_t number(std::string_view text, std::size_t fallback) {
  return text.empty() ? fallback : std::stoul(std::string(text));
}

// Answers with a body and headers described by the request: X-Size bytes
// (default 2000) of JSON-like text seeded by X-Seed, Content-Type from X-Type
// ("none" leaves it unset), and X-Vary / X-Encoding copied to Vary / Content-Encoding.
http::Error describedAnswer(http::RequestContext& ctx) {
  std::string_view type = ctx.header("X-Type");
  // An absent X-Type falls back to JSON, so leaving Content-Type unset needs the separate word
  // "none".
  if (type.empty()) type = "application/json";
  if (type != "none") ctx.set("Content-Type", type);
  if (std::string_view vary = ctx.header("X-Vary"); !vary.empty()) ctx.set("Vary", vary);
  if (std::string_view enc = ctx.header("X-Encoding"); !enc.empty())
    ctx.set("Content-Encoding", enc);
  ctx.sendText(jsonBody(number(ctx.header("X-Size"), 2000),
                        static_cast<unsigned>(number(ctx.header("X-Seed"), 0))));
  return {};
}

void compressionApp(http::App& app) {
  app.use(stages::compress());
  app.get("/answer", describedAnswer);
  // An error longer than the threshold, returned straight to the stage.
  app.get("/error", [](http::RequestContext&) { return http::makeError(std::string(500, 'e')); });
}

class CompressTest : public ::testing::Test {
 protected:
  ChainServer server_{compressionApp};

  // Opens a new connection per call. The HEAD flag tells roundTrip that no body follows, although
  // such an answer still carries the Content-Length of one.
  RawResponse get(std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
                  std::string_view method = "GET", std::string_view path = "/answer") {
    ChainClient client(server_);
    return client.roundTrip(request(method, path, headers), method == "HEAD");
  }
};

struct AcceptRow {
  const char* acceptEncoding;  // nullptr: no field
  const char* expected;        // Content-Encoding; "" for none
};

// The server's order br, gzip, deflate decides, not the client's: "gzip, deflate, br" gives br and
// "deflate, gzip" gives gzip. "gzip,br" falls to gzip because br directly after a comma is not
// recognised, and a name followed by ";q=" is not recognised either, whatever its weight.
TEST_F(CompressTest, ChoosesEncodingByAcceptEncodingAndDecodesToTheOriginal) {
  const AcceptRow rows[] = {
      {"gzip, deflate, br", "br"},
      {"deflate, gzip", "gzip"},
      {"deflate", "deflate"},
      {"gzip,br", "gzip"},
      {"br;q=1.0, gzip;q=0.5", ""},
      {"gzip;q=0", ""},
      {"GZIP", ""},
      {"x-gzip", ""},
      {"identity", ""},
      {"*", ""},
      {nullptr, ""},
  };
  const std::string original = jsonBody(2000);
  for (const AcceptRow& row : rows) {
    SCOPED_TRACE(row.acceptEncoding ? row.acceptEncoding : "(absent)");
    RawResponse r = row.acceptEncoding ? get({{"Accept-Encoding", row.acceptEncoding}}) : get({});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Encoding"), row.expected);
    // Vary must appear just when the answer was compressed; an empty expected string stands for no
    // compression.
    EXPECT_EQ(r.has("Vary"), *row.expected != '\0');
    if (*row.expected != '\0') {
      EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
      EXPECT_LT(r.body.size(), original.size());
    }
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // The rows without compression count on decodeBody returning the body unchanged for an empty
    // encoding name.
    std::optional<std::string> decoded = decodeBody(r.header("Content-Encoding"), r.body);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, original);
  }
}

// The rows pin a plain text match: the first place where the name occurs must be at the start or
// after a space, and be followed by a comma or the end. In "xbr, br" that place is inside "xbr",
// so the valid br behind it is never considered.
TEST(AcceptsEncoding, LooksOnlyAtTheFirstOccurrence) {
  struct Row {
    const char* value;
    const char* name;
    bool accepted;
  };
  const Row rows[] = {
      {"br", "br", true},          {" br", "br", true},        {"gzip, br", "br", true},
      {"gzip,br", "br", false},    {"br,gzip", "br", true},    {"br ,gzip", "br", false},
      {"brotli, br", "br", false},  // the first occurrence decides
      {"xbr, br", "br", false},    {"br;q=0.5", "br", false},  {"\tbr", "br", false},
      {"", "br", false},           {"deflate", "gzip", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(stages::acceptsEncoding(row.value, row.name), row.accepted)
        << row.value << " / " << row.name;
  }
}

TEST_F(CompressTest, ThresholdIsTwoHundredBytes) {
  // The sizes are texts because they travel in X-Size as they are. 199 is the largest body left
  // alone, 200 the smallest one compressed.
  for (auto [size, compressed] : {std::pair{"199", false}, std::pair{"200", true}}) {
    SCOPED_TRACE(size);
    // No Content-Type set: the writer's default text/plain counts.
    RawResponse r = get({{"Accept-Encoding", "br"}, {"X-Size", size}, {"X-Type", "none"}});
    EXPECT_EQ(r.header("Content-Encoding"), compressed ? "br" : "");
    EXPECT_EQ(r.has("Vary"), compressed);
    // decodeBody returns an optional, and an empty one never equals a string, so a failed decode
    // fails here without being dereferenced.
    EXPECT_EQ(decodeBody(r.header("Content-Encoding"), r.body), jsonBody(std::stoul(size)));
  }
}

// The match is case-sensitive, as "Text/html" against "text/html" shows. Images are listed by
// subtype: svg+xml and x-icon pass while png does not.
TEST_F(CompressTest, CompressesOnlyTheListedTypePrefixes) {
  const std::pair<const char*, bool> rows[] = {
      {"image/png", false}, {"image/svg+xml", true},   {"image/x-icon", true},
      {"font/woff2", true}, {"multipart/mixed", true}, {"text/html", true},
      {"Text/html", false}, {"video/mp4", false},      {"application/octet-stream", true},
  };
  for (auto [type, compressed] : rows) {
    SCOPED_TRACE(type);
    RawResponse r = get({{"Accept-Encoding", "gzip"}, {"X-Type", type}});
    EXPECT_EQ(r.header("Content-Encoding"), compressed ? "gzip" : "");
    EXPECT_EQ(decodeBody(r.header("Content-Encoding"), r.body), jsonBody(2000));
  }
}

// Any Content-Encoding set by the handler stops the stage, even "identity", though this body's
// size and type would qualify. Vary then stays untouched too.
TEST_F(CompressTest, LeavesAnAnswerWithContentEncodingAlone) {
  RawResponse r = get({{"Accept-Encoding", "br"}, {"X-Encoding", "identity"}});
  EXPECT_EQ(r.header("Content-Encoding"), "identity");
  EXPECT_FALSE(r.has("Vary"));
  EXPECT_EQ(r.body, jsonBody(2000));
}

TEST_F(CompressTest, AddsAcceptEncodingToVary) {
  const std::pair<const char*, const char*> rows[] = {
      {"", "Accept-Encoding"},
      {"Origin", "Origin,Accept-Encoding"},
      {"Accept-Encoding", "Accept-Encoding"},
      {"Origin, Accept-Encoding", "Origin, Accept-Encoding"},
      {"X-Accept-Encodings", "X-Accept-Encodings"},  // contained anywhere counts
  };
  for (auto [before, after] : rows) {
    SCOPED_TRACE(before);
    RawResponse r = get({{"Accept-Encoding", "br"}, {"X-Vary", before}});
    EXPECT_EQ(r.header("Content-Encoding"), "br");
    // Comparing the whole list demands a single Vary field: the stage extends the existing value
    // after a comma without a space and does not add a second field.
    EXPECT_EQ(r.all("Vary"), std::vector<std::string>{after});
  }
}

// HEAD reaches the route registered with get. Its Content-Length must be that of the compressed
// GET body, so the encoders have to give the same length for the same input each time.
TEST_F(CompressTest, HeadDescribesTheCompressedBody) {
  for (const char* encoding : {"br", "gzip", "deflate"}) {
    SCOPED_TRACE(encoding);
    RawResponse full = get({{"Accept-Encoding", encoding}});
    RawResponse head = get({{"Accept-Encoding", encoding}}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("Content-Encoding"), encoding);
    EXPECT_EQ(head.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(full.body.size()));
    EXPECT_LT(full.body.size(), 2000u);
  }
}

// The 500-byte text is over the threshold and the client accepts br, so the answer stays plain
// only because the handler returned an error instead of writing a body.
TEST_F(CompressTest, AnErrorReturnedToTheStagePassesUpUncompressed) {
  RawResponse r = get({{"Accept-Encoding", "br"}}, "GET", "/error");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.has("Content-Encoding"));
  EXPECT_FALSE(r.has("Vary"));
  EXPECT_EQ(r.body, std::string(500, 'e'));
}

// The access log sits between the compress stage and the handler and turns the returned error into
// an answer there. The compress stage then sees an ordinary 300-byte text body and encodes it,
// unlike in the test before.
TEST(CompressChain, AnErrorAnsweredBehindTheStageIsCompressedLikeAnyBody) {
  ChainServer server([](http::App& app) {
    app.use(stages::compress());
    stages::AccessLogSettings quiet;
    quiet.fd = -1;  // no log output wanted here
    app.use(stages::accessLog(quiet));
    app.get("/gone",
            [](http::RequestContext&) { return http::httpError(404, std::string(300, 'g')); });
  });
  ChainClient client(server);
  RawResponse r = client.roundTrip(request("GET", "/gone", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(decodeBody("gzip", r.body), std::string(300, 'g'));
}

TEST_F(CompressTest, EncodersAreSharedAcrossThreadsWithoutMixingOutput) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 40;
  const char* encodings[] = {"br", "gzip", "deflate"};
  std::vector<std::thread> threads;
  // One slot per thread, so the threads count without a lock; the vector is read only after all of
  // them are joined.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while the threads are
    // already running.
    threads.emplace_back([&, t] {
      ChainClient client(server_);
      for (int i = 0; i < kRequests; ++i) {
        // At the same step, neighbouring threads ask for different encodings: for i = 0, thread 0
        // takes br, thread 1 gzip and thread 2 deflate.
        const char* encoding = encodings[(t + i) % 3];
        // Sizes run from 500 to 500 + 97 * 39 = 4283, all above the threshold, so each answer has
        // to be compressed.
        std::string size = std::to_string(500 + 97 * ((t * kRequests + i) % 40));
        // With i below 1000 no two requests share a seed, so bytes from another request's answer
        // would show up in the comparison.
        std::string seed = std::to_string(t * 1000 + i);
        RawResponse r = client.roundTrip(request(
            "GET", "/answer", {{"Accept-Encoding", encoding}, {"X-Size", size}, {"X-Seed", seed}}));
        std::optional<std::string> decoded = decodeBody(r.header("Content-Encoding"), r.body);
        if (r.header("Content-Encoding") != encoding || !decoded ||
            *decoded != jsonBody(std::stoul(size), static_cast<unsigned>(std::stoul(seed)))) {
          ++failures[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

TEST(EncoderPool, HandsBackTheSameEncoderAndKeepsAtMostMaxIdle) {
  int made = 0;
  stages::EncoderPool pool(
      [&made] {
        ++made;
        return stages::makeGzipEncoder(6);
      },
      2);
  // Each lease ends with its loop pass and gives the encoder back, so the factory runs once for
  // three uses.
  for (int i = 0; i < 3; ++i) {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->encode(jsonBody(1000)));
    EXPECT_EQ(compress_testing::gzipDecode(lease->buffer()), jsonBody(1000));
  }
  EXPECT_EQ(made, 1);
  {
    // Three leases held at once take the idle encoder and make two new ones, which brings made to
    // 3. When the block ends, two go back to the pool and the third is dropped, as the limit is 2.
    auto a = pool.acquire();
    auto b = pool.acquire();
    auto c = pool.acquire();
  }
  EXPECT_EQ(made, 3);
  EXPECT_EQ(pool.idle(), 2u);
}

TEST(BodyEncoders, ProduceTheirWireFormats) {
  const std::string body = jsonBody(5000);
  auto gzip = stages::makeGzipEncoder(6);
  auto zlib = stages::makeZlibEncoder(6);
  auto brotli = stages::makeBrotliEncoder(4, 22);
  ASSERT_TRUE(gzip->encode(body) && zlib->encode(body) && brotli->encode(body));
  // RFC 1952 magic; RFC 1950 header with a 32 KiB window and a valid check.
  EXPECT_EQ(gzip->buffer().substr(0, 2), "\x1f\x8b");
  // char may be signed, so without the cast a byte from 0x80 up would turn negative and spoil the
  // arithmetic below.
  auto cmf = static_cast<unsigned char>(zlib->buffer()[0]);
  auto flg = static_cast<unsigned char>(zlib->buffer()[1]);
  EXPECT_EQ(cmf, 0x78);
  // 0x78 is method 8 (deflate) with window exponent 7 + 8 = 15, that is 32768 bytes. The second
  // byte fills the pair up to a multiple of 31: 0x78 * 256 = 30720 leaves 30, so it must leave 1,
  // as 0x9c (156 = 5 * 31 + 1) does.
  EXPECT_EQ((cmf * 256 + flg) % 31, 0);
  EXPECT_EQ(compress_testing::gzipDecode(gzip->buffer()), body);
  EXPECT_EQ(compress_testing::deflateDecode(zlib->buffer()), body);
  EXPECT_EQ(compress_testing::brotliDecode(brotli->buffer()), body);
  // Reuse gives the same bytes again.
  std::string first = brotli->buffer();
  // The text in first is a copy, because encoding again refills the encoder's buffer.
  ASSERT_TRUE(brotli->encode(body));
  EXPECT_EQ(brotli->buffer(), first);
}

}  // namespace
