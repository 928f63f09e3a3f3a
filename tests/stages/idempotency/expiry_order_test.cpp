/*
 * Checks a linked order of answer blocks sorted by expiry, in which equal expiries keep the order
 * of adding and 0, meaning no expiry, goes last. Blocks are added and removed, then the links are
 * walked forwards and compared with the backward ones, and the keys met on the way form a string
 * to compare. The order links blocks it is handed by reference, so the tests keep the owning
 * pointers themselves.
 */
#include "stages/idempotency/expiry_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The keys from first to last, checked against the links read backwards.
std::string walk(const stages::ExpiryOrder& order) {
  std::string forward;
  const stages::AnswerBlock* last = nullptr;
  for (const stages::AnswerBlock* b = order.first(); b != nullptr; b = b->later) {
    forward += b->key();
    EXPECT_EQ(b->earlier, last) << forward;
    last = b;
  }
  return forward;
}

struct Blocks {
  std::vector<stages::AnswerBlockPtr> owned;
  // A growing vector moves the pointers, not the blocks, so the returned reference and the links
  // between blocks stay valid.
  stages::AnswerBlock& add(stages::ExpiryOrder& order, char key, std::uint32_t expiry) {
    owned.push_back(stages::AnswerBlockPtr::make(std::string(1, key), 1, expiry));
    order.add(*owned.back());
    return *owned.back();
  }
};

TEST(ExpiryOrder, NearestExpiryFirstEqualOnesAsAddedNeverExpiringLast) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, std::uint32_t>> added;
    std::string expected;
  } cases[] = {
      {"one lifetime, in the order stored", {{'a', 5}, {'b', 5}, {'c', 6}, {'d', 7}}, "abcd"},
      {"shorter lifetimes go ahead", {{'a', 30}, {'b', 10}, {'c', 20}, {'d', 40}}, "bcad"},
      {"into the middle of equal runs", {{'a', 10}, {'b', 20}, {'c', 10}, {'d', 20}, {'e', 15}}, "acebd"},
      {"never expiring (0) last", {{'a', 0}, {'b', 9}, {'c', 0}, {'d', 1}}, "dbac"},
      {"a clock stepped back", {{'a', 100}, {'b', 101}, {'c', 50}, {'d', 100}}, "cadb"},
  };
  // In the last case c with 50 goes ahead of a, and d with 100 goes behind a but before b with
  // 101: cadb.
  for (const Case& c : cases) {
    stages::ExpiryOrder order;
    Blocks blocks;
    for (auto [key, expiry] : c.added) blocks.add(order, key, expiry);
    EXPECT_EQ(walk(order), c.expected) << c.name;
  }
}

TEST(ExpiryOrder, RemovalKeepsTheOrderAndWhereEachRunEnds) {
  stages::ExpiryOrder order;
  Blocks blocks;
  stages::AnswerBlock& a = blocks.add(order, 'a', 10);
  stages::AnswerBlock& b = blocks.add(order, 'b', 10);
  stages::AnswerBlock& c = blocks.add(order, 'c', 20);
  blocks.add(order, 'd', 30);
  order.remove(b);  // the end of the run of 10
  blocks.add(order, 'e', 10);  // behind a, the run's new end
  EXPECT_EQ(walk(order), "aecd");
  order.remove(c);  // a run of one
  blocks.add(order, 'f', 20);
  EXPECT_EQ(walk(order), "aefd");
  order.remove(a);  // the first, not the end of its run
  EXPECT_EQ(walk(order), "efd");
  EXPECT_EQ(order.first()->key(), "e");
  blocks.add(order, 'h', 10);  // behind e, still the run's end
  EXPECT_EQ(walk(order), "ehfd");
  for (const stages::AnswerBlockPtr& block : blocks.owned) {
    // These three have already left the order.
    if (block.get() == &a || block.get() == &b || block.get() == &c) continue;
    order.remove(*block);
  }
  EXPECT_TRUE(order.empty());
  // An emptied order must not remember where the old run of 10 ended.
  blocks.add(order, 'g', 10);
  EXPECT_EQ(walk(order), "g");
}

}  // namespace
