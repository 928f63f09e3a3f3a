#include "stages/idempotency/answer_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

stages::AnswerBlockPtr blockOf(const std::string& key, char fill) {
  stages::AnswerBlockPtr block = stages::AnswerBlockPtr::make(key, 3, 7);
  std::string(3, fill).copy(block->bytesData(), 3);
  return block;
}

TEST(AnswerIndex, FindsInsertedKeysAndTakesThemOut) {
  stages::AnswerIndex index;
  EXPECT_EQ(index.find("a", 1), nullptr);
  EXPECT_FALSE(index.take("a", 1));
  index.insert(blockOf("a", 'x'), 1);
  index.insert(blockOf("b", 'y'), 1);  // the same hash: the next slot of the probe
  ASSERT_NE(index.find("b", 1), nullptr);
  EXPECT_EQ(index.find("b", 1)->bytes(), "yyy");
  EXPECT_EQ(index.find("b", 2), nullptr);  // found by key and hash together
  stages::AnswerBlockPtr taken = index.take("a", 1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->key(), "a");
  EXPECT_EQ(index.find("a", 1), nullptr);
  ASSERT_NE(index.find("b", 1), nullptr);  // shifted back into the hole, still found
  EXPECT_EQ(index.size(), 1u);
}

// Random inserts and removals over few distinct hashes, so that runs of
// colliding keys grow long, wrap around the table's end and are cut in the
// middle; every key the model holds must stay findable, every other absent.
TEST(AnswerIndex, AgreesWithAModelThroughCollisionsGrowthAndRemovals) {
  stages::AnswerIndex index;
  std::map<std::string, std::size_t> model;  // key -> hash
  std::mt19937 random(12345);
  constexpr std::size_t kHashes[] = {0, 1, 0x8000000000000000ull, ~std::size_t{0}, 42};
  for (int step = 0; step < 20000; ++step) {
    std::string key = "k" + std::to_string(random() % 300);
    std::size_t hash = kHashes[std::hash<std::string>{}(key) % std::size(kHashes)];
    auto known = model.find(key);
    if (known == model.end()) {
      index.insert(blockOf(key, 'v'), hash);
      model.emplace(key, hash);
    } else {
      stages::AnswerBlockPtr taken = index.take(key, hash);
      ASSERT_TRUE(taken) << key;
      EXPECT_EQ(taken->key(), key);
      model.erase(known);
    }
    if (step % 97 == 0) {
      ASSERT_EQ(index.size(), model.size());
      for (int k = 0; k < 300; ++k) {
        std::string probe = "k" + std::to_string(k);
        std::size_t h = kHashes[std::hash<std::string>{}(probe) % std::size(kHashes)];
        const stages::AnswerBlock* found = index.find(probe, h);
        EXPECT_EQ(found != nullptr, model.count(probe) == 1) << probe << " at step " << step;
        if (found != nullptr) {
          EXPECT_EQ(found->key(), probe);
        }
      }
    }
  }
}

}  // namespace
