/*
 * Lets the rest of the chain answer first, then swaps the finished body for a compressed one if
 * the request, the headers, the content type and the size permit. One object behind the handler
 * holds the settings and the encoder pools for all its requests. A request borrows an encoder,
 * exchanges bodies with it and gives it back on leaving the scope, so buffers move between answers
 * and pools.
 */
#include "stages/compress/compress.h"

#include <memory>

#include "stages/compress/encoders.h"

namespace stages {
namespace {

class Compressor {
 public:
  // Each factory captures its own copy of the settings, since a pool may call it later, whenever
  // no idle encoder is left.
  explicit Compressor(const CompressSettings& settings)
      : settings_(settings),
        brotli_([s = settings] { return makeBrotliEncoder(s.brotliQuality, s.brotliWindowBits); },
                settings.maxIdleEncoders),
        gzip_([s = settings] { return makeGzipEncoder(s.gzipLevel); }, settings.maxIdleEncoders),
        deflate_([s = settings] { return makeZlibEncoder(s.deflateLevel); },
                 settings.maxIdleEncoders) {}

  http::Task run(http::RequestContext& ctx) {
    if (http::Error e = co_await ctx.next()) co_return e;
    Encoding encoding = chooseEncoding(ctx.header("Accept-Encoding"));
    if (encoding != Encoding::kNone) apply(ctx, encoding);
    co_return http::Error{};
  }

 private:
  bool compressible(const http::RequestContext& ctx) const {
    std::string_view type = ctx.responseHeader("Content-Type");
    if (type.empty()) type = settings_.defaultType;
    for (std::string_view prefix : settings_.compressibleTypes) {
      if (type.starts_with(prefix)) return true;
    }
    return false;
  }

  void apply(http::RequestContext& ctx, Encoding encoding) {
    // An answer that already names an encoding is left alone: a second pass would need both names
    // in the header.
    if (ctx.responseHeaders().has("Content-Encoding")) return;
    // A streamed body goes out as the client takes it; compressing it here
    // would mean holding it whole, so it is sent as it is.
    if (ctx.bodyStream() != nullptr) return;
    if (!compressible(ctx)) return;
    if (ctx.responseBody().size() < settings_.minimumBodySize) return;
    // The lease lasts to the end of this method, so the encoder also goes back when encode fails.
    EncoderPool::Lease encoder = pool(encoding).acquire();
    // An encoder that cannot be made or fails leaves the answer as it is.
    if (!encoder || !encoder->encode(ctx.responseBody())) return;
    // The old body's storage goes back to the pool with the encoder.
    ctx.body().swap(encoder->buffer());
    // Must follow the swap: the buffer now holds the old body, and trimming before it would act on
    // the compressed bytes the answer needs.
    encoder->trimBuffer(settings_.maxRetainedBuffer);
    ctx.set("Content-Encoding", encodingName(encoding));
    addVary(ctx);
  }

  // Marks the answer as chosen by Accept-Encoding. "Origin" becomes "Origin,Accept-Encoding"; a
  // value that already contains the name stays.
  static void addVary(http::RequestContext& ctx) {
    static constexpr std::string_view kAcceptEncoding = "Accept-Encoding";
    if (!ctx.responseHeaders().has("Vary")) {
      ctx.set("Vary", kAcceptEncoding);
      return;
    }
    std::string_view vary = ctx.responseHeader("Vary");
    if (vary.find(kAcceptEncoding) != std::string_view::npos) return;
    std::string joined(vary);
    joined.append(",").append(kAcceptEncoding);
    ctx.set("Vary", joined);
  }

  EncoderPool& pool(Encoding encoding) {
    switch (encoding) {
      case Encoding::kBrotli:
        return brotli_;
      case Encoding::kGzip:
        return gzip_;
      // Only kDeflate is meant to arrive here: run keeps kNone away from apply.
      default:
        return deflate_;
    }
  }

  const CompressSettings settings_;
  EncoderPool brotli_;
  EncoderPool gzip_;
  EncoderPool deflate_;
};

}  // namespace

std::string_view encodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::kBrotli:
      return "br";
    case Encoding::kGzip:
      return "gzip";
    case Encoding::kDeflate:
      return "deflate";
    case Encoding::kNone:
      break;
  }
  return {};
}

bool acceptsEncoding(std::string_view acceptEncoding, std::string_view name) {
  std::size_t at = acceptEncoding.find(name);
  if (at == std::string_view::npos) return false;
  std::size_t end = at + name.size();
  if (end != acceptEncoding.size() && acceptEncoding[end] != ',') return false;
  return at == 0 || acceptEncoding[at - 1] == ' ';
}

Encoding chooseEncoding(std::string_view acceptEncoding) {
  if (acceptEncoding.empty()) return Encoding::kNone;
  // With "deflate, gzip", br is not found; gzip stands at 9 after a blank and ends the value, so
  // kGzip is returned before deflate is tried.
  for (Encoding e : {Encoding::kBrotli, Encoding::kGzip, Encoding::kDeflate}) {
    if (acceptsEncoding(acceptEncoding, encodingName(e))) return e;
  }
  return Encoding::kNone;
}

http::RequestHandler compress(const CompressSettings& settings) {
  auto compressor = std::make_shared<Compressor>(settings);
  // The coroutine still uses the compressor after this call returns, so the handler must outlive
  // the task.
  return [compressor](http::RequestContext& ctx) { return compressor->run(ctx); };
}

}  // namespace stages
