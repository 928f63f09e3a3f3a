// ctest-labels: concurrency
#include "http/connection_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "http/open_connection.h"

namespace {

using http::ConnectionSlots;
using http::OpenConnection;

TEST(ConnectionSlots, AnEventWhileHeldMakesTheHolderLookAgainBeforeItLetsGo) {
  ConnectionSlots slots(4);
  OpenConnection c;
  ASSERT_TRUE(slots.take(c));
  // Held by whoever took the slot, until it first lets go.
  EXPECT_EQ(slots.claim(ConnectionSlots::eventData(c)), nullptr);
  EXPECT_FALSE(slots.release(c));
  EXPECT_TRUE(slots.release(c));
  EXPECT_EQ(slots.claim(ConnectionSlots::eventData(c)), &c);
  // Events while held collapse into one look.
  EXPECT_EQ(slots.claim(ConnectionSlots::eventData(c)), nullptr);
  EXPECT_EQ(slots.claim(ConnectionSlots::eventData(c)), nullptr);
  EXPECT_FALSE(slots.release(c));
  EXPECT_TRUE(slots.release(c));
  EXPECT_EQ(slots.claim(ConnectionSlots::eventData(c)), &c);
  EXPECT_TRUE(slots.release(c));
}

TEST(ConnectionSlots, AnEventOfAClosedConnectionIsDroppedEvenWhenItsSlotServesAnother) {
  ConnectionSlots slots(1);
  auto first = std::make_unique<OpenConnection>();
  ASSERT_TRUE(slots.take(*first));
  ASSERT_TRUE(slots.release(*first));
  std::uint64_t stale = ConnectionSlots::eventData(*first);
  slots.give(*first);
  first.reset();
  EXPECT_EQ(slots.claim(stale), nullptr);

  OpenConnection second;
  ASSERT_TRUE(slots.take(second));
  EXPECT_EQ(second.slot, 0u);
  EXPECT_NE(ConnectionSlots::eventData(second), stale);
  ASSERT_TRUE(slots.release(second));
  EXPECT_EQ(slots.claim(stale), nullptr);
  // The stale event left no "again" behind for the new holder.
  EXPECT_EQ(slots.claim(ConnectionSlots::eventData(second)), &second);
  EXPECT_TRUE(slots.release(second));
}

TEST(ConnectionSlots, DataNamingNoSlotAndAFullTable) {
  ConnectionSlots slots(2);
  OpenConnection a, b, c;
  EXPECT_EQ(slots.claim(0), nullptr);  // the stop event
  EXPECT_TRUE(slots.take(a));
  EXPECT_TRUE(slots.take(b));
  EXPECT_FALSE(slots.take(c));
  EXPECT_EQ(slots.claim(std::uint64_t{5000}), nullptr);  // beyond every chunk
  slots.give(a);
  EXPECT_TRUE(slots.take(c));
}

// Threads standing in for workers that get events of one connection at any
// moment: only one holds it at a time, and what a holder wrote is seen by the
// next (the race detector checks the plain counter).
TEST(ConnectionSlots, OneHolderAtATimeUnderContention) {
  ConnectionSlots slots(1);
  OpenConnection c;
  ASSERT_TRUE(slots.take(c));
  while (!slots.release(c)) {
  }
  std::atomic<int> holders{0};
  std::atomic<bool> overlap{false};
  std::uint64_t turns = 0;
  constexpr int kThreads = 4;
  constexpr int kTurnsEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      int mine = 0;
      while (mine < kTurnsEach) {
        OpenConnection* held = slots.claim(ConnectionSlots::eventData(c));
        if (held == nullptr) continue;
        if (holders.fetch_add(1) != 0) overlap = true;
        ++turns;
        ++held->state.answered;
        holders.fetch_sub(1);
        ++mine;
        // A look again stands in for epoll reporting the connection once more.
        while (!slots.release(*held)) {
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(turns, std::uint64_t{kThreads} * kTurnsEach);
  EXPECT_EQ(c.state.answered, turns);
}

}  // namespace
