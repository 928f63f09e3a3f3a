// The hash of idempotency keys. Clients choose the keys, so the hash is keyed
// (SipHash) with a secret drawn once per process: keys crafted to collide in
// one index would otherwise turn every look-up of a shard into a long probe.
//
// Shared state: the secret, written once on first use (a function-local
// static, so its initialisation is thread-safe) and only read afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stages {

using SipKey = std::array<std::uint64_t, 2>;

// SipHash with c compression and d finalisation rounds over bytes.
std::uint64_t sipHash(const SipKey& key, std::string_view bytes, int c, int d);

// SipHash-1-3 under the process's secret.
std::size_t hashKey(std::string_view key);

}  // namespace stages
