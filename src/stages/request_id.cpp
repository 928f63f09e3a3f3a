/*
 * Generates request identifiers and provides the handler that attaches them. The handler uses the
 * client's identifier if there is one, otherwise asks a generator, which seeds itself on the first
 * call and from then on combines a shared atomic counter with fixed seed bytes. The counter makes
 * identifiers distinct, while the seed bytes stay the same for the generator's lifetime. A counter
 * of 0 doubles as the mark of a failed seeding.
 */
#include "stages/request_id.h"

#include <sys/random.h>

#include <cerrno>

#include "http/headers.h"
#include "http/hex.h"

namespace stages {
namespace {

// b as five groups of lowercase hex: 4-2-2-2-6 bytes.
void formatUuid(const std::array<unsigned char, 16>& b, RequestIdText& out) {
  // 16 bytes give 32 digits, and four hyphens fill out to exactly 36.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = http::hexDigit(b[i] >> 4);
    out[pos++] = http::hexDigit(b[i]);
  }
}

}  // namespace

bool systemRandom(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
    // filled.
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

void RequestIdGenerator::seed() {
  if (!random_ || !random_(seed_)) return;  // the counter stays 0: zero ids from now on
  std::uint64_t start = 0;
  // Bytes 08 07 06 05 04 03 02 01 give 0x0102030405060708.
  for (int i = 7; i >= 0; --i) start = (start << 8) | seed_[static_cast<std::size_t>(i)];
  counter_.store(start, std::memory_order_relaxed);
}

void RequestIdGenerator::next(RequestIdText& out) {
  // The flag spares later calls the once-guard's own bookkeeping.
  if (!seeded_.load(std::memory_order_acquire)) {
    std::call_once(once_, [this] {
      seed();
      // Stored last, so a thread that reads true also sees the finished seed and counter.
      seeded_.store(true, std::memory_order_release);
    });
  }
  if (counter_.load(std::memory_order_relaxed) == 0) {
    kZeroRequestId.copy(out.data(), out.size());
    return;
  }
  std::uint64_t x = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::array<unsigned char, 16> b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = seed_[i];
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(x >> (8 * i));
  // The version byte below overwrites b[6], so counter bits 48 to 55 move here; without this,
  // identifiers would repeat after 2^48 calls.
  b[9] = static_cast<unsigned char>(x >> 48);
  b[6] = static_cast<unsigned char>((seed_[9] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((seed_[8] & 0x3F) | 0x80);  // variant 10
  formatUuid(b, out);
}

std::string RequestIdGenerator::next() {
  RequestIdText text;
  next(text);
  return std::string(text.data(), text.size());
}

RequestIdGenerator& processRequestIdGenerator() {
  static RequestIdGenerator generator;
  return generator;
}

std::string NewRequestId() {
  return processRequestIdGenerator().next();
}

http::RequestHandler requestId(const RequestIdSettings& settings) {
  // The raw pointer stays valid because the captured settings copy shares ownership of a
  // configured generator.
  RequestIdGenerator* generator =
      settings.generator ? settings.generator.get() : &processRequestIdGenerator();
  // Set in the spelling the response list keeps, which it then finds as it is.
  return [config = settings, generator, name = http::canonicalName(settings.header)](http::RequestContext& ctx) {
    std::string_view id = ctx.header(config.header);
    RequestIdText generated;
    if (id.empty()) {
      generator->next(generated);
      id = std::string_view(generated.data(), generated.size());
    }
    ctx.set(name, id);
    ctx.setLocal(config.localsKey, id);
    return ctx.next();
  };
}

}  // namespace stages
