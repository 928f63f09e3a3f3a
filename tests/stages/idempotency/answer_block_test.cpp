/*
 * Checks that a block returns its key and bytes unchanged, costs their combined length (3 + 3),
 * and that a default-built pointer tests false.
 */
#include "stages/idempotency/answer_block.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AnswerBlock, HoldsKeyAndBytesSideBySide) {
  stages::AnswerBlockPtr block = stages::AnswerBlockPtr::make("key", 3, 7);
  std::string("bbb").copy(block->bytesData(), 3);
  EXPECT_EQ(block->key(), "key");
  EXPECT_EQ(block->bytes(), "bbb");
  EXPECT_EQ(block->expiry, 7u);
  EXPECT_EQ(block->cost(), 6u);
  EXPECT_FALSE(stages::AnswerBlockPtr());
}

}  // namespace
