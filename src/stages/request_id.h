// Stage 1, works before `next`: gives every request an identifier. A non-empty
// "X-Request-ID" from the client is taken as it is; otherwise one is generated
// with the layout of a version-4 UUID. The identifier is set as the response
// header (before `next`, so error answers carry it too) and stored in
// locals["requestid"]. The result of `next` passes through untouched.
//
// Shared state: the generator (seed and counter); its seed is written once under
// a once-flag and only read afterwards, the counter is advanced atomically.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "http/router.h"

namespace stages {

inline constexpr std::size_t kRequestIdLength = 36;
inline constexpr std::string_view kZeroRequestId = "00000000-0000-0000-0000-000000000000";
using RequestIdText = std::array<char, kRequestIdLength>;

// Fills the span with secure random bytes; false when the source fails.
using RandomSource = std::function<bool(std::span<unsigned char>)>;
// The operating system's secure random source (getrandom).
bool systemRandom(std::span<unsigned char> out);

// Identifiers from a 24-byte random seed and a 64-bit counter started at the
// seed's first 8 bytes (little-endian). The seed is read on the first call
// only; when that read fails (or the counter starts at 0) every identifier is
// kZeroRequestId. After the first call an identifier costs one atomic add and
// the formatting of 36 characters. Safe for any number of threads.
class RequestIdGenerator {
 public:
  explicit RequestIdGenerator(RandomSource random = systemRandom) : random_(std::move(random)) {}
  RequestIdGenerator(const RequestIdGenerator&) = delete;
  RequestIdGenerator& operator=(const RequestIdGenerator&) = delete;

  void next(RequestIdText& out);
  std::string next();

 private:
  void seed();

  RandomSource random_;
  std::once_flag once_;
  std::atomic<bool> seeded_{false};
  std::array<unsigned char, 24> seed_{};
  std::atomic<std::uint64_t> counter_{0};
};

// The process's generator; lives until the process ends.
RequestIdGenerator& processRequestIdGenerator();

// A fresh identifier from the process's generator.
std::string NewRequestId();

struct RequestIdSettings {
  // Read from the request and set on the response (canonical on the wire: X-Request-Id).
  std::string_view header = "X-Request-ID";
  std::string_view localsKey = "requestid";
  // Where generated identifiers come from; the process's generator when empty.
  std::shared_ptr<RequestIdGenerator> generator;
};

http::RequestHandler requestId(const RequestIdSettings& settings = {});

}  // namespace stages
