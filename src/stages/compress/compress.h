// Response compression. Works after `next`: on success it compresses the
// finished answer with the best encoding the request's Accept-Encoding allows
// (br, then gzip, then deflate); an error result passes up untouched and its
// answer stays uncompressed, and so does a streamed body (http/response.h),
// which is never held whole. The stage raises no errors of its own.
// State across requests: one encoder pool per encoding (see encoders.h).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "http/router.h"

namespace stages {

struct CompressSettings {
  // There is no skip predicate: every answer is considered.
  int brotliQuality = 4;
  int brotliWindowBits = 22;
  int gzipLevel = 6;     // gzip wrapper, RFC 1952
  int deflateLevel = 6;  // zlib wrapper, RFC 1950
  // Bodies shorter than this stay as they are.
  std::size_t minimumBodySize = 200;
  // Content types that are compressed, by prefix; letter case matters.
  std::array<std::string_view, 6> compressibleTypes = {
      "text/", "application/", "image/svg", "image/x-icon", "font/", "multipart/"};
  // The type assumed when the answer sets none (the writer's default).
  std::string_view defaultType = "text/plain; charset=utf-8";
  // Idle encoders kept per encoding; a pooled buffer larger than this is dropped.
  std::size_t maxIdleEncoders = 64;
  std::size_t maxRetainedBuffer = 1u << 20;
};

enum class Encoding { kNone, kBrotli, kGzip, kDeflate };

// The name used in Accept-Encoding and Content-Encoding; empty for kNone.
std::string_view encodingName(Encoding encoding);

// Whether name counts as accepted by an Accept-Encoding value: its first
// occurrence (exact bytes) must start the value or follow a blank, and be
// followed by "," or the end. Parameters such as ";q=" disqualify the name.
bool acceptsEncoding(std::string_view acceptEncoding, std::string_view name);

// br, else gzip, else deflate, else kNone: the server's preference, not the client's order.
Encoding chooseEncoding(std::string_view acceptEncoding);

http::RequestHandler compress(const CompressSettings& settings = {});

}  // namespace stages
