#include "stages/idempotency/key_hash.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace stages {
namespace {

// The reference vector of the algorithm's paper: key 00..0f, message 00..0e, SipHash-2-4.
TEST(KeyHash, MatchesTheReferenceVector) {
  // The key bytes 00..0f are read as two little-endian words, so byte 00 is the lowest byte of the
  // first word and 0f the highest of the second.
  SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  EXPECT_EQ(sipHash(key, message, 2, 4), 0xa129ca6149be45e5ull);
}

TEST(KeyHash, ShortTailsAndEmptyKeysDiffer) {
  SipKey key{1, 2};
  // The two messages differ only in length, as the extra byte is zero, so the length itself has to
  // enter the hash.
  EXPECT_NE(sipHash(key, "", 1, 3), sipHash(key, std::string(1, '\0'), 1, 3));
  EXPECT_NE(sipHash(key, "abcdefgh", 1, 3), sipHash(key, "abcdefg", 1, 3));
  EXPECT_NE(sipHash(key, "k", 1, 3), sipHash(SipKey{1, 3}, "k", 1, 3));
}

TEST(KeyHash, StableWithinTheProcess) {
  EXPECT_EQ(hashKey("order-17"), hashKey(std::string("order-17")));
  EXPECT_NE(hashKey("order-17"), hashKey("order-18"));
}

// Hashes are kept for the thread's last key: a buffer that is reused for
// another key, or a key that is a prefix of the last one, gets its own hash.
TEST(KeyHash, TheLastKeyKeptGivesNoStaleHash) {
  const std::string longKey(100, 'k');
  const std::string keys[] = {"order-17", "order-18", "order-1", "", longKey, longKey + "x"};
  std::vector<std::size_t> fresh;
  for (const std::string& k : keys) {
    hashKey("something else");
    fresh.push_back(hashKey(k));
  }
  std::string buffer;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      buffer.assign(keys[i]);  // the same storage, rewritten
      EXPECT_EQ(hashKey(buffer), fresh[i]) << "key " << i << ", round " << round;
      EXPECT_EQ(hashKey(buffer), fresh[i]) << "key " << i << " again";
    }
  }
}

}  // namespace
}  // namespace stages
