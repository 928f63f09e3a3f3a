// One-shot body encoders for the compression stage and the pools that keep
// them. An encoder compresses one whole body at a time into its own reusable
// buffer; a pool hands each encoder to one request at a time.
// Shared state: each pool's idle list, guarded by the pool's mutex_.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/profiled_mutex.h"

namespace stages {

class BodyEncoder {
 public:
  virtual ~BodyEncoder() = default;
  // Compresses input into buffer() as one complete stream; false on failure
  // (the buffer's content is then unspecified).
  virtual bool encode(std::string_view input) = 0;
  // The compressed bytes of the last encode(); callers may swap it out.
  std::string& buffer() { return buffer_; }
  // Drops the buffer's storage when it has grown past limit.
  void trimBuffer(std::size_t limit);

 protected:
  std::string buffer_;
};

// Brotli (RFC 7932) with the given quality and window bits.
std::unique_ptr<BodyEncoder> makeBrotliEncoder(int quality, int windowBits);
// gzip (RFC 1952) at the given level.
std::unique_ptr<BodyEncoder> makeGzipEncoder(int level);
// zlib (RFC 1950) at the given level: what "deflate" means in HTTP.
std::unique_ptr<BodyEncoder> makeZlibEncoder(int level);

class EncoderPool {
 public:
  using Factory = std::function<std::unique_ptr<BodyEncoder>()>;
  EncoderPool(Factory factory, std::size_t maxIdle)
      : factory_(std::move(factory)), maxIdle_(maxIdle) {}

  // Returns the encoder to its pool when it goes out of scope.
  class Lease {
   public:
    Lease(EncoderPool& pool, std::unique_ptr<BodyEncoder> encoder)
        : pool_(&pool), encoder_(std::move(encoder)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (encoder_) pool_->release(std::move(encoder_));
    }
    BodyEncoder* operator->() const { return encoder_.get(); }
    explicit operator bool() const { return encoder_ != nullptr; }

   private:
    EncoderPool* pool_;
    std::unique_ptr<BodyEncoder> encoder_;
  };

  // An idle encoder, or a new one; an empty lease when none can be made.
  Lease acquire();
  std::size_t idle();

 private:
  void release(std::unique_ptr<BodyEncoder> encoder);

  Factory factory_;
  std::size_t maxIdle_;
  http::Mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<BodyEncoder>> idle_;
};

}  // namespace stages
