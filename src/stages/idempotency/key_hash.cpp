/*
 * Computes a keyed SipHash and remembers each thread's latest result. sipHash() mixes the secret
 * into four state words, absorbs the input in 8-byte words and folds the state into 64 bits.
 * hashKey() first asks its thread's LastHash and on a mismatch hashes under the secret, which
 * drawSecret() supplies on the first call. The result means something only within the running
 * process, so it must not be stored or sent.
 */
#include "stages/idempotency/key_hash.h"

#include <cstring>
#include <random>

#include "stages/request_id.h"

namespace stages {
namespace {

// b must stay within 1 to 63: a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// Little-endian, as the algorithm reads its words.
std::uint64_t load64(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

SipKey drawSecret() {
  SipKey key{};
  std::array<unsigned char, sizeof key> raw{};
  if (systemRandom(raw)) {
    std::memcpy(key.data(), raw.data(), sizeof key);
  } else {
    // No system source: the library's, still distinct per process.
    std::random_device source;
    for (auto& word : key) word = (std::uint64_t{source()} << 32) ^ source();
  }
  return key;
}

}  // namespace

std::uint64_t sipHash(const SipKey& key, std::string_view bytes, int c, int d) {
  SipState s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
             key[1] ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load64(p + i, 8), c);
  // The last word is absorbed even when no bytes are left over. At most 7 remain, so the top byte
  // is free for the length modulo 256: 11 bytes give one whole word, then 3 bytes in bits 0 to 23
  // and 11 in bits 56 to 63.
  s.absorb(load64(p + whole, n % 8) | (std::uint64_t{n & 0xff} << 56), c);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

namespace {

// A request hashes its key for each look-up, lock and store of it; the
// thread's last key and hash spare the repeats. Compared byte for byte.
struct LastHash {
  static constexpr std::size_t kMaxBytes = 64;
  bool valid = false;
  std::size_t size = 0;
  std::size_t hash = 0;
  char bytes[kMaxBytes];

  bool holds(std::string_view key) const {
    return valid && size == key.size() && (key.empty() || std::memcmp(bytes, key.data(), key.size()) == 0);
  }
  void keep(std::string_view key, std::size_t h) {
    // A key over 64 bytes also drops the one remembered before it, and is hashed anew each time.
    valid = key.size() <= kMaxBytes;
    if (!valid) return;
    if (!key.empty()) std::memcpy(bytes, key.data(), key.size());
    size = key.size();
    hash = h;
  }
};

}  // namespace

std::size_t hashKey(std::string_view key) {
  static const SipKey secret = drawSecret();
  thread_local LastHash last;
  if (last.holds(key)) return last.hash;
  auto hash = static_cast<std::size_t>(sipHash(secret, key, 1, 3));
  last.keep(key, hash);
  return hash;
}

}  // namespace stages
