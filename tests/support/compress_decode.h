// Decoders of compressed bodies and test bodies, for the compression, replay and soak tests.
#pragma once

#include <brotli/decode.h>
#include <zlib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace compress_testing {

// A JSON-like text of exactly size bytes; seed varies the content.
inline std::string jsonBody(std::size_t size, unsigned seed = 0) {
  std::string out = "[";
  for (unsigned i = 0; out.size() < size; ++i) {
    // With seed 1 the third object (i = 2) has id 15 and firstname "Name3".
    out += "{\"id\":" + std::to_string(i * 7 + seed) + ",\"firstname\":\"Name" +
           std::to_string((i + seed) % 13) + "\",\"lastname\":\"Lieferant\",\"ok\":true},";
  }
  // The cut usually falls inside an object, so the text is not valid JSON; size 0 gives an empty
  // string.
  out.resize(size);
  return out;
}

inline std::optional<std::string> brotliDecode(std::string_view in) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t availableIn = in.size();
  auto* nextIn = reinterpret_cast<const std::uint8_t*>(in.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round drains up to 4096 bytes. Truncated input ends the loop with a request for more
  // input, which counts as failure below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    char chunk[4096];
    std::size_t availableOut = sizeof chunk;
    auto* nextOut = reinterpret_cast<std::uint8_t*>(chunk);
    result = BrotliDecoderDecompressStream(state, &availableIn, &nextIn, &availableOut, &nextOut,
                                           nullptr);
    // The decoder lowers availableOut by what it wrote, so the difference is the filled part of
    // chunk.
    out.append(chunk, sizeof chunk - availableOut);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left after the end of the stream also make the decode fail.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || availableIn != 0) return std::nullopt;
  return out;
}

// windowBits 15 + 16 accepts only RFC 1952 (gzip), 15 only RFC 1950 (zlib).
inline std::optional<std::string> zlibDecode(std::string_view in, int windowBits) {
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream s{};
  if (inflateInit2(&s, windowBits) != Z_OK) return std::nullopt;
  // zlib's input pointer is not const by default, but inflate only reads through it.
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  // Truncated or empty input ends in Z_BUF_ERROR once a call can make no progress, so the loop
  // stops.
  while (rc == Z_OK) {
    char chunk[4096];
    s.next_out = reinterpret_cast<Bytef*>(chunk);
    s.avail_out = sizeof chunk;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - s.avail_out);
  }
  // Exactly one complete stream is accepted; a second gzip member would stay in avail_in and give
  // nullopt.
  bool whole = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!whole) return std::nullopt;
  return out;
}

inline std::optional<std::string> gzipDecode(std::string_view in) {
  return zlibDecode(in, 15 + 16);
}
inline std::optional<std::string> deflateDecode(std::string_view in) {
  // Bare deflate data without the zlib wrapper is refused.
  return zlibDecode(in, 15);
}

// The body as the client reads it, by its Content-Encoding.
inline std::optional<std::string> decodeBody(std::string_view encoding, std::string_view body) {
  // No encoding returns the body unchanged; names are matched exactly in lower case, and others
  // give nullopt.
  if (encoding.empty()) return std::string(body);
  if (encoding == "br") return brotliDecode(body);
  if (encoding == "gzip") return gzipDecode(body);
  if (encoding == "deflate") return deflateDecode(body);
  return std::nullopt;
}

}  // namespace compress_testing
