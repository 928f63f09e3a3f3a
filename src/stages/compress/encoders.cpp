/*
 * Implements the encoders and the pool that lends them out. Each encode() grows buffer_ to the
 * library's worst-case size, compresses in a single finishing call and cuts the buffer to the
 * length produced. The Brotli encoder builds a new state per body from recycled memory, while the
 * zlib one resets a single stream. The pool's lock covers only the idle list; encoders are made
 * and used outside it.
 */
#include "stages/compress/encoders.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <climits>
#include <mutex>

namespace stages {
namespace {

// Brotli's encoder state cannot be reset, so each body needs a fresh one; this
// allocator hands the freed blocks of the previous state to the next, so a
// pooled encoder stops allocating once it has seen a body of its usual size.
class RecyclingArena {
 public:
  // Brotli passes back as opaque the arena given to BrotliEncoderCreateInstance, which is how
  // these static callbacks reach their object.
  static void* allocate(void* opaque, std::size_t size) {
    return static_cast<RecyclingArena*>(opaque)->take(size);
  }
  static void release(void* opaque, void* address) {
    if (address != nullptr) static_cast<RecyclingArena*>(opaque)->give(address);
  }

 private:
  struct Block {
    std::unique_ptr<unsigned char[]> memory;
    std::size_t size = 0;
    bool used = false;
  };
  // Above this much idle memory, freed blocks go back to the system.
  static constexpr std::size_t kMaxRetained = 32u << 20;

  // Takes the smallest free block that fits, which keeps large blocks for large requests: with 64
  // and 4096 bytes free, a request for 50 gets the 64 and one for 100 the 4096.
  void* take(std::size_t size) {
    Block* best = nullptr;
    for (Block& b : blocks_) {
      if (!b.used && b.size >= size && (best == nullptr || b.size < best->size)) best = &b;
    }
    if (best == nullptr) {
      // Growing blocks_ moves the Block records but not the memory they own, so addresses already
      // handed out stay valid. best points at a record, so it is set only after the push.
      blocks_.push_back({std::make_unique_for_overwrite<unsigned char[]>(size), size, false});
      retained_ += size;
      best = &blocks_.back();
    }
    best->used = true;
    return best->memory.get();
  }

  void give(void* address) {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].memory.get() != address) continue;
      blocks_[i].used = false;
      // With 40 MiB held, freeing a 10 MiB block erases it and leaves 30 MiB, so the next block
      // freed is kept.
      if (retained_ > kMaxRetained) {
        retained_ -= blocks_[i].size;
        blocks_.erase(blocks_.begin() + static_cast<long>(i));
      }
      return;
    }
  }

  std::vector<Block> blocks_;
  // Sum of the sizes of all blocks in blocks_, those in use included; take() adds to it and give()
  // subtracts only when it erases a block.
  std::size_t retained_ = 0;
};

class BrotliBodyEncoder final : public BodyEncoder {
 public:
  BrotliBodyEncoder(int quality, int windowBits) : quality_(quality), windowBits_(windowBits) {}

  bool encode(std::string_view input) override {
    std::size_t bound = BrotliEncoderMaxCompressedSize(input.size());
    // Brotli reports 0 when the bound does not fit a size_t.
    if (bound == 0) return false;
    using State = std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)>;
    // The deleter runs on each way out of encode(), giving the state's blocks back to arena_ for
    // the next body.
    State state(
        BrotliEncoderCreateInstance(&RecyclingArena::allocate, &RecyclingArena::release, &arena_),
        &BrotliEncoderDestroyInstance);
    if (!state) return false;
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY,
                              static_cast<std::uint32_t>(quality_));
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN,
                              static_cast<std::uint32_t>(windowBits_));
    // The size hint is a 32-bit parameter; longer input is compressed without one.
    if (input.size() <= UINT32_MAX) {
      BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT,
                                static_cast<std::uint32_t>(input.size()));
    }
    buffer_.resize(bound);
    std::size_t availableIn = input.size();
    auto* nextIn = reinterpret_cast<const std::uint8_t*>(input.data());
    std::size_t availableOut = buffer_.size();
    auto* nextOut = reinterpret_cast<std::uint8_t*>(buffer_.data());
    // The bound covers the whole stream, so one call with FINISH completes it.
    if (!BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &availableIn, &nextIn,
                                     &availableOut, &nextOut, nullptr) ||
        !BrotliEncoderIsFinished(state.get())) {
      return false;
    }
    // availableOut is now the unused tail: a bound of 1000 with 700 left means 300 compressed
    // bytes.
    buffer_.resize(buffer_.size() - availableOut);
    return true;
  }

 private:
  int quality_;
  int windowBits_;
  RecyclingArena arena_;  // outlives each state, which is local to encode()
};

// zlib's stream is reset and reused; windowBits selects the wrapper (RFC 1950
// for 15, RFC 1952 for 15 + 16).
class ZlibBodyEncoder final : public BodyEncoder {
 public:
  // When the setup fails, ready_ stays false, the destructor skips deflateEnd, and makeZlib
  // returns null, which reaches the caller as an empty lease.
  ZlibBodyEncoder(int level, int windowBits) {
    ready_ = deflateInit2(&stream_, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZlibBodyEncoder() override {
    if (ready_) deflateEnd(&stream_);
  }
  // zlib's internal state points back at stream_, so the object must keep its address; a copy
  // would share that state and end it twice.
  ZlibBodyEncoder(const ZlibBodyEncoder&) = delete;
  ZlibBodyEncoder& operator=(const ZlibBodyEncoder&) = delete;

  bool ready() const { return ready_; }

  bool encode(std::string_view input) override {
    // avail_in is an unsigned int, hence the limit on input. The reset keeps the memory and the
    // level but sets total_out to zero, so below it gives the length of this body alone.
    if (!ready_ || input.size() > UINT_MAX || deflateReset(&stream_) != Z_OK) return false;
    buffer_.resize(deflateBound(&stream_, static_cast<uLong>(input.size())));
    // next_in may be declared without const, but deflate only reads through it.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    stream_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
    stream_.avail_out = static_cast<uInt>(buffer_.size());
    // deflateBound covers the whole output, so one Z_FINISH call completes it.
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return false;
    buffer_.resize(stream_.total_out);
    return true;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

std::unique_ptr<BodyEncoder> makeZlib(int level, int windowBits) {
  auto encoder = std::make_unique<ZlibBodyEncoder>(level, windowBits);
  if (!encoder->ready()) return nullptr;
  return encoder;
}

}  // namespace

void BodyEncoder::trimBuffer(std::size_t limit) {
  // Swapping with an empty string gives the storage up, where clear() would keep the capacity.
  if (buffer_.capacity() > limit) std::string().swap(buffer_);
}

std::unique_ptr<BodyEncoder> makeBrotliEncoder(int quality, int windowBits) {
  return std::make_unique<BrotliBodyEncoder>(quality, windowBits);
}

std::unique_ptr<BodyEncoder> makeGzipEncoder(int level) {
  return makeZlib(level, 15 + 16);
}

std::unique_ptr<BodyEncoder> makeZlibEncoder(int level) {
  return makeZlib(level, 15);
}

// Takes the encoder returned last. The inner block ends the lock before factory_ runs, so making
// an encoder does not hold up other threads.
EncoderPool::Lease EncoderPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<BodyEncoder> encoder = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(encoder));
    }
  }
  return Lease(*this, factory_());
}

// Called by a lease's destructor, also after a failed encode(), since each encode() starts afresh.
// Once maxIdle_ encoders are idle, a further one is destroyed.
void EncoderPool::release(std::unique_ptr<BodyEncoder> encoder) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(encoder));
}

std::size_t EncoderPool::idle() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace stages
