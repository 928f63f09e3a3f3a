// The Accept-Encoding test and the compression stage over arbitrary values and
// bodies: acceptsEncoding against a plain model of its rule, chooseEncoding as
// the first accepted of br, gzip, deflate, and every compressed answer
// decoding back to the exact body.
#include <brotli/decode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "http/app.h"
#include "http/request_context.h"
#include "stages/compress/compress.h"

namespace {

// Only the first occurrence of the name is judged. It must be followed by a comma or the end, and
// stand at the start or after a space: "br, gzip" accepts gzip, "br,gzip" does not, and neither
// does "gzip;q=1, gzip", because the search stops at the first one.
bool modelAccepts(std::string_view value, std::string_view name) {
  std::size_t at = value.find(name);
  if (at == std::string_view::npos) return false;
  std::size_t after = at + name.size();
  if (after != value.size() && value[after] != ',') return false;
  return at == 0 || value[at - 1] == ' ';
}

// windowBits picks the wrapper zlib expects: MAX_WBITS for a zlib stream, 16 more for a gzip one.
std::string inflateAll(const std::string& in, int windowBits) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) std::abort();
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (r == Z_OK);
  // The loop leaves on anything but Z_OK. Input that is cut short ends it with Z_BUF_ERROR, which
  // the next check rejects, as it does bytes left over after the stream's end.
  inflateEnd(&z);
  if (r != Z_STREAM_END || z.avail_in != 0) std::abort();
  return out;
}

std::string unbrotli(const std::string& in, std::size_t expected) {
  // The spare byte lets an answer one byte too long decode and then differ from the body; a longer
  // one fails to decode. It also keeps the buffer from being empty when the body is.
  std::string out(expected + 1, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    std::abort();
  }
  out.resize(size);
  return out;
}

// Built on the first call and shared by all inputs. The last handler echoes the request's body and
// takes its content type from X-Type, so the fuzz input controls what the compression stage gets
// to see.
const http::App& app() {
  static http::App* instance = [] {
    auto* a = new http::App;  // lives for the whole fuzzing run
    a->use(stages::compress());
    a->use([](http::RequestContext& ctx) -> http::Error {
      ctx.body().assign(ctx.request().body);
      ctx.set("Content-Type", ctx.header("X-Type"));
      return {};
    });
    return a;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in(data, size);
  // The alphabet holds the letters of the three encodings and the separators around them, so whole
  // names turn up often.
  std::string value = in.from("brgzipdeflate ,;q=01*", 40);
  for (std::string_view name : {"br", "gzip", "deflate", "identity", ""}) {
    if (!name.empty() && stages::acceptsEncoding(value, name) != modelAccepts(value, name))
      std::abort();
  }
  // The order is a fixed preference, whatever the order in the header: "gzip, br" still expects
  // Brotli.
  stages::Encoding expect = modelAccepts(value, "br")        ? stages::Encoding::kBrotli
                            : modelAccepts(value, "gzip")    ? stages::Encoding::kGzip
                            : modelAccepts(value, "deflate") ? stages::Encoding::kDeflate
                                                             : stages::Encoding::kNone;
  if (stages::chooseEncoding(value) != expect) std::abort();

  // The stage on a body from the input, repeated to pass the minimum size at times.
  std::string type = (in.byte() & 1) ? "application/json" : "image/png";
  std::string body = in.text(64);
  // Each round doubles the body, up to seven times: 50 bytes reach the 200-byte minimum after two
  // rounds, and 64 bytes grow to 8192 at most.
  for (int n = in.byte() % 8; n > 0; --n) body += body;
  http::RequestContext ctx(app());
  ctx.request().method = "GET";
  ctx.request().target = ctx.request().path = "/";
  ctx.request().headers.push_back({"Accept-Encoding", value});
  ctx.request().headers.push_back({"X-Type", type});
  ctx.request().body = body;
  app().dispatch(ctx);
  std::string_view encoding = ctx.responseHeader("Content-Encoding");
  const std::string& out = ctx.responseBody();
  // The limit is inclusive: 200 bytes are compressed, 199 are sent as they are.
  bool compressible = type == "application/json" && body.size() >= 200;
  if (!compressible || expect == stages::Encoding::kNone) {
    // An answer left alone must carry no Content-Encoding and match the body byte for byte.
    if (!encoding.empty() || out != body) std::abort();
  } else if (encoding != stages::encodingName(expect)) {
    std::abort();
  } else if (expect == stages::Encoding::kGzip) {
    if (inflateAll(out, 16 + MAX_WBITS) != body) std::abort();
  } else if (expect == stages::Encoding::kDeflate) {
    if (inflateAll(out, MAX_WBITS) != body) std::abort();
  } else if (unbrotli(out, body.size()) != body) {
    std::abort();
  }
  return 0;
}
