// ctest-labels: concurrency
// Callers that ask while a computation runs share its result; beyond the
// waiters' room, or past the wait's limit, they get nothing at once.
#include "stages/pprof/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using stages::pprof::SingleFlight;

// A computation that runs until released, counting its runs.
struct Gate {
  std::atomic<int> runs{0};
  std::atomic<bool> open{false};
  int operator()() {
    int run = runs.fetch_add(1) + 1;
    while (!open.load()) std::this_thread::sleep_for(1ms);
    return run;
  }
};

void waitFor(SingleFlight<int>& flight, int waiters) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (flight.waiters() < waiters && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

TEST(SingleFlight, CallersThatAskMeanwhileShareOneComputation) {
  SingleFlight<int> flight(4);
  Gate gate;
  std::vector<int> got(5, 0);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { got[0] = *flight.share([&] { return gate(); }); });
  while (gate.runs.load() == 0) std::this_thread::sleep_for(1ms);
  for (int i = 1; i < 5; ++i) {
    callers.emplace_back([&, i] {
      auto r = flight.share([&] { return gate(); });
      got[i] = r ? *r : -1;
    });
  }
  waitFor(flight, 4);
  // A sixth caller finds no room to wait and is told so at once.
  EXPECT_EQ(flight.share([&] { return gate(); }), nullptr);
  gate.open.store(true);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(gate.runs.load(), 1);
  EXPECT_EQ(got, std::vector<int>(5, 1));
  // The next caller computes afresh.
  EXPECT_EQ(*flight.share([&] { return gate(); }), 2);
}

TEST(SingleFlight, AWaitEndsEmptyAtItsLimit) {
  SingleFlight<int> flight(4, 50ms);
  Gate gate;
  std::thread first([&] { flight.share([&] { return gate(); }); });
  while (gate.runs.load() == 0) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(flight.share([&] { return gate(); }), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  gate.open.store(true);
  first.join();
}

TEST(SingleFlight, AThrowingComputationReleasesItsWaiters) {
  SingleFlight<int> flight(4);
  std::atomic<bool> started{false}, fail{false};
  std::thread first([&] {
    EXPECT_THROW(flight.share([&]() -> int {
      started.store(true);
      while (!fail.load()) std::this_thread::sleep_for(1ms);
      throw std::runtime_error("dump failed");
    }), std::runtime_error);
  });
  while (!started.load()) std::this_thread::sleep_for(1ms);
  std::shared_ptr<const int> waited = std::make_shared<const int>(0);
  std::thread waiter([&] { waited = flight.share([] { return 7; }); });
  waitFor(flight, 1);
  fail.store(true);
  first.join();
  waiter.join();
  EXPECT_EQ(waited, nullptr);
  EXPECT_EQ(*flight.share([] { return 7; }), 7);
}

}  // namespace
