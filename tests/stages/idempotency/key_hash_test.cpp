/*
 * Checks the keyed hash against a known value, then that close inputs and close keys give
 * different results, and that hashKey agrees with itself for equal text within one process.
 */
#include "stages/idempotency/key_hash.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace stages
