// ctest-labels: concurrency
#include "stages/idempotency/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "http/app.h"
#include "http/threads.h"
#include "stages/idempotency/answer.h"
#include "stages/idempotency/key_lock_table.h"

namespace {

using namespace std::chrono_literals;

// A clock moved by hand. The counter is shared, so the copy of the pointer inside a store's clock
// function keeps it alive independently of this object. It is atomic because the store's
// background task may read it while a test advances it.
struct FakeClock {
  std::shared_ptr<std::atomic<std::uint32_t>> seconds =
      std::make_shared<std::atomic<std::uint32_t>>(1'000'000);
  stages::AnswerStoreSettings settings(std::size_t maxBytes = std::size_t{256} << 20) const {
    stages::AnswerStoreSettings s;
    s.clockSource = [c = seconds] { return c->load(); };
    s.maxTotalBytes = maxBytes;
    return s;
  }
  // Moves only the source. A store answers by the time it last took over, so a test has to call
  // refreshClock, or let the background task do it, before the change shows.
  void advance(std::uint32_t by) { seconds->fetch_add(by); }
};

// What get finds; read must lend the same bytes, or report the same absence.
std::string lookup(stages::AnswerStore& store, std::string_view key) {
  std::string bytes;
  bool found = false;
  EXPECT_FALSE(store.get(key, bytes, found));
  // The marker tells a callback that was not called from one that was called with empty bytes.
  std::string lent = "<not called>";
  bool readFound = false;
  EXPECT_FALSE(store.read(key, [&lent](std::string_view b) { lent.assign(b); }, readFound));
  EXPECT_EQ(readFound, found) << key;
  EXPECT_EQ(lent, found ? bytes : "<not called>") << key;
  return found ? bytes : "<absent>";
}

TEST(AnswerStore, StoresReplacesAndIgnoresEmptyKeysAndBytes) {
  FakeClock clock;
  stages::AnswerStore store(clock.settings());
  EXPECT_EQ(lookup(store, "k"), "<absent>");
  EXPECT_FALSE(store.set("k", "one", 60s));
  EXPECT_FALSE(store.set("k", "two", 60s));
  // An empty key or empty bytes are accepted without an error but store nothing, so the count
  // stays at one entry. Its cost is 1 + 3 = 4 bytes, as "two" took the place of "one" and was not
  // added to it.
  EXPECT_FALSE(store.set("", "bytes", 60s));
  EXPECT_FALSE(store.set("e", "", 60s));
  EXPECT_EQ(lookup(store, "k"), "two");
  EXPECT_EQ(lookup(store, ""), "<absent>");
  EXPECT_EQ(lookup(store, "e"), "<absent>");
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.totalBytes(), 4u);  // key and bytes
}

TEST(AnswerStore, AnEntryExpiresWhenTheClockReachesItsExpiry) {
  FakeClock clock;
  stages::AnswerStore store(clock.settings());
  ASSERT_FALSE(store.set("k", "answer", 1800s));
  // One second before the end of the 1800 s lifetime the entry is still found; at exactly 1800 s
  // it is gone, so the expiry second itself no longer counts as valid.
  clock.advance(1799);
  store.refreshClock();
  EXPECT_EQ(lookup(store, "k"), "answer");
  clock.advance(1);
  store.refreshClock();
  EXPECT_EQ(lookup(store, "k"), "<absent>");
  // Still held until swept.
  EXPECT_EQ(store.size(), 1u);
}

TEST(AnswerStore, SweepRemovesOnlyExpiredEntries) {
  FakeClock clock;
  stages::AnswerStore store(clock.settings());
  ASSERT_FALSE(store.set("short", "a", 10s));
  ASSERT_FALSE(store.set("long", "b", 100s));
  // The clock lands exactly on the expiry of "short", which is enough for the sweep to remove it.
  // What is left costs 4 + 1 = 5 bytes.
  clock.advance(10);
  store.refreshClock();
  store.sweep();
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(lookup(store, "long"), "b");
  EXPECT_EQ(store.totalBytes(), 5u);
}

TEST(AnswerStore, TheBackgroundTasksTickTheClockAndSweep) {
  FakeClock clock;
  stages::AnswerStoreSettings settings = clock.settings();
  // Short intervals let both tasks run several times within the test, which calls neither
  // refreshClock nor sweep itself.
  settings.clockInterval = 5ms;
  settings.sweepInterval = 20ms;
  stages::AnswerStore store(settings);
  ASSERT_FALSE(store.set("k", "v", 5s));
  clock.advance(5);
  // Both tasks run on their own; wait (bounded) for the entry to go.
  for (int i = 0; i < 500 && store.size() != 0; ++i) http::sleepFor(10ms);
  EXPECT_EQ(store.now(), clock.seconds->load());
  EXPECT_EQ(store.size(), 0u);
  store.close();
  // Closed: the clock no longer follows its source.
  clock.advance(100);
  // Six clock intervals: a tick that survived close would have picked up the new time by then.
  http::sleepFor(30ms);
  EXPECT_NE(store.now(), clock.seconds->load());
}

// Stores "123456789" under each one-letter key for its lifetime: 1 + 9 = 10 bytes each.
void storeTens(stages::AnswerStore& store,
               std::initializer_list<std::pair<std::string_view, std::chrono::seconds>> rows) {
  for (auto [key, lifetime] : rows) ASSERT_FALSE(store.set(key, "123456789", lifetime)) << key;
}

TEST(AnswerStore, AFullStoreRefusesAndKeepsEveryUnexpiredAnswer) {
  FakeClock clock;
  stages::AnswerStore store(clock.settings(40));
  storeTens(store, {{"a", 300s}, {"b", 100s}, {"c", 200s}, {"d", 400s}});
  EXPECT_EQ(store.totalBytes(), 40u);
  EXPECT_TRUE(store.set("e", "123456789", 500s));
  for (std::string_view key : {"a", "b", "c", "d"}) EXPECT_EQ(lookup(store, key), "123456789") << key;
  EXPECT_EQ(lookup(store, "e"), "<absent>");
  // Replacing an entry frees its own room first.
  ASSERT_FALSE(store.set("b", "987654321", 100s));
  EXPECT_EQ(lookup(store, "b"), "987654321");
  // Larger than the whole bound: not kept, nothing dropped for it.
  ASSERT_FALSE(store.set("f", std::string(40, 'x'), 600s));
  EXPECT_EQ(lookup(store, "f"), "<absent>");
  EXPECT_EQ(store.size(), 4u);
}

TEST(AnswerStore, ExpiredEntriesMakeRoomNearestToExpiryFirst) {
  FakeClock clock;
  stages::AnswerStore store(clock.settings(40));
  storeTens(store, {{"a", 300s}, {"b", 100s}, {"c", 200s}, {"d", 400s}});
  clock.advance(300);  // a, b and c expired, not yet swept
  store.refreshClock();
  ASSERT_FALSE(store.set("e", "1234567890123456789", 500s));  // 20 bytes: b and c go
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.totalBytes(), 40u);
  EXPECT_EQ(lookup(store, "d"), "123456789");
  EXPECT_EQ(lookup(store, "e"), "1234567890123456789");
  // a goes too, and then only unexpired entries are left: refused.
  ASSERT_FALSE(store.set("g", "123456789", 500s));
  EXPECT_TRUE(store.set("h", "123456789", 500s));
  for (std::string_view key : {"d", "e", "g"}) EXPECT_NE(lookup(store, key), "<absent>") << key;
}

TEST(AnswerStore, ReservedRoomCountsUntilUsedOrGivenBack) {
  FakeClock clock;
  stages::AnswerStoreSettings settings = clock.settings(40);
  settings.reservedBytes = 15;
  stages::AnswerStore store(settings);
  storeTens(store, {{"a", 100s}});
  bool room = false;
  ASSERT_FALSE(store.reserve("r", room));
  EXPECT_TRUE(room);
  ASSERT_FALSE(store.reserve("s", room));
  EXPECT_TRUE(room);  // 10 stored + 30 reserved
  ASSERT_FALSE(store.reserve("t", room));
  EXPECT_FALSE(room);
  // Reserved room is no one else's: a key without a reservation does not fit.
  EXPECT_TRUE(store.set("u", "1", 100s));
  // A key's store uses its own reservation, however full the store is.
  ASSERT_FALSE(store.set("r", "123456789", 100s));
  EXPECT_EQ(lookup(store, "r"), "123456789");
  ASSERT_FALSE(store.reserve("t", room));
  EXPECT_FALSE(room);  // 20 stored + 15 still reserved for s
  store.unreserve("s");
  ASSERT_FALSE(store.reserve("t", room));
  EXPECT_TRUE(room);
  // Expired entries make room for a reservation too.
  store.unreserve("t");
  storeTens(store, {{"b", 100s}});
  ASSERT_FALSE(store.reserve("v", room));
  EXPECT_FALSE(room);
  clock.advance(100);
  store.refreshClock();
  ASSERT_FALSE(store.reserve("v", room));
  EXPECT_TRUE(room);
  EXPECT_EQ(store.size(), 2u);  // a went; r and b were not needed
}

TEST(AnswerStore, WrittenBytesAreStoredLikeSetOnesAndAnEmptyWriteIsIgnored) {
  FakeClock clock;
  stages::AnswerStore store(clock.settings());
  // The size is given first and the callback fills a buffer of that many bytes. std::string::copy
  // writes the six characters without a closing NUL, so it stays within the buffer.
  ASSERT_FALSE(store.setWritten("k", 6, [](char* out) { std::string("answer").copy(out, 6); }, 60s));
  bool called = false;
  // With a size of 0 there is nothing to write, so the callback is not run and no entry appears.
  ASSERT_FALSE(store.setWritten("e", 0, [&called](char*) { called = true; }, 60s));
  EXPECT_FALSE(called);
  EXPECT_EQ(lookup(store, "k"), "answer");
  EXPECT_EQ(lookup(store, "e"), "<absent>");
  EXPECT_EQ(store.totalBytes(), 7u);
}

// Keys of the given shard, in order of their number.
std::vector<std::string> keysOfShard(const stages::AnswerStore& store, std::size_t shard,
                                     std::size_t count) {
  // Keys of two characters each, whichever shard the process's hash puts them in.
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // There are 36 * 36 = 1296 candidates. The loops run on once count is reached but add no more;
  // fewer keys come back if the shard has fewer among the candidates.
  std::vector<std::string> keys;
  for (char a : kAlphabet) {
    for (char b : kAlphabet) {
      std::string key{a, b};
      if (keys.size() < count && store.shardOf(key) == shard) keys.push_back(key);
    }
  }
  return keys;
}

TEST(AnswerStore, TheBoundIsSharedOutAndEachShardDropsItsOwnExpiredEntries) {
  FakeClock clock;
  stages::AnswerStoreSettings settings = clock.settings(43);
  settings.shards = 4;
  settings.minShardBytes = 10;
  stages::AnswerStore store(settings);
  ASSERT_EQ(store.shardCount(), 4u);  // shares 11, 11, 11, 10
  std::vector<std::string> first = keysOfShard(store, 0, 3);
  std::vector<std::string> other = keysOfShard(store, 1, 1);
  // Each entry costs 2 + 3 = 5 bytes (keys of two characters here).
  ASSERT_EQ(first[0].size() + first[1].size() + first[2].size() + other[0].size(), 8u);
  ASSERT_FALSE(store.set(other[0], "abc", 10s));  // expires first of all, another shard
  ASSERT_FALSE(store.set(first[0], "abc", 300s));
  ASSERT_FALSE(store.set(first[1], "abc", 200s));
  EXPECT_EQ(store.totalBytes(), 15u);
  EXPECT_TRUE(store.set(first[2], "abc", 400s));  // shard 0 would hold 15 > 11
  clock.advance(200);
  store.refreshClock();
  ASSERT_FALSE(store.set(first[2], "abc", 400s));  // first[1] expired: it goes
  EXPECT_EQ(lookup(store, first[1]), "<absent>");
  EXPECT_EQ(lookup(store, first[0]), "abc");
  EXPECT_EQ(lookup(store, first[2]), "abc");
  EXPECT_EQ(store.size(), 3u);  // other[0] expired in its own shard, which had room
  // Larger than a share, though not than the whole bound: not kept.
  ASSERT_FALSE(store.set(other[0], std::string(10, 'x'), 10s));
  EXPECT_EQ(lookup(store, other[0]), "<absent>");
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.totalBytes(), 10u);
}

TEST(AnswerStore, ASmallBoundIsOneShard) {
  FakeClock clock;
  // The number of shards follows the bound: 40 bytes give one, 3 MiB give three, and the default
  // of 256 MiB gives 64.
  EXPECT_EQ(stages::AnswerStore(clock.settings(40)).shardCount(), 1u);
  EXPECT_EQ(stages::AnswerStore(clock.settings(std::size_t{3} << 20)).shardCount(), 3u);
  EXPECT_EQ(stages::AnswerStore(clock.settings()).shardCount(), 64u);
}

TEST(AnswerStore, SweepsEveryShard) {
  FakeClock clock;
  // The small minimum lets a bound of 1000 bytes be split into eight shares of 125, so that the 40
  // keys can spread over several shards.
  stages::AnswerStoreSettings settings = clock.settings(1000);
  settings.shards = 8;
  settings.minShardBytes = 1;
  stages::AnswerStore store(settings);
  for (int i = 0; i < 40; ++i) {
    // Even numbers expire after 10 s and odd ones after 100 s, so one sweep at 10 s must remove
    // exactly half of the 40, in whichever shards they lie.
    ASSERT_FALSE(store.set("k" + std::to_string(i), "v", i % 2 == 0 ? 10s : 100s));
  }
  clock.advance(10);
  store.refreshClock();
  store.sweep();
  EXPECT_EQ(store.size(), 20u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(lookup(store, "k" + std::to_string(i)), i % 2 == 0 ? "<absent>" : "v") << i;
  }
}

TEST(AnswerStore, SetOwnedStoresLikeSet) {
  FakeClock clock;
  stages::AnswerStore store(clock.settings());
  std::string bytes = "answer";
  // The string is handed over by move, so its content must not be relied on afterwards. The entry
  // is counted as with set: 1 + 6 = 7 bytes.
  ASSERT_FALSE(store.setOwned("k", std::move(bytes), 60s));
  ASSERT_FALSE(store.setOwned("e", std::string(), 60s));
  EXPECT_EQ(lookup(store, "k"), "answer");
  EXPECT_EQ(lookup(store, "e"), "<absent>");
  EXPECT_EQ(store.totalBytes(), 7u);
}

TEST(KeyLockTable, ReusedEntriesStillExcludeAndLeaveNoKeys) {
  stages::KeyLockTable table;
  // More keys than the table keeps spare, locked and released in turn; at most 30
  // held at once (the thread sanitizer follows at most 64 locks held by one thread).
  for (int round = 0; round < 3; ++round) {
    // Ten batches of 30 keys make 300 in each round, and the later rounds lock the same keys
    // again. The size must be 30 while a batch is held and 0 after it, so spare entries do not
    // count as keys.
    for (int base = 0; base < 300; base += 30) {
      for (int i = base; i < base + 30; ++i) ASSERT_FALSE(table.lock("key-" + std::to_string(i)));
      EXPECT_EQ(table.size(), 30u);
      for (int i = base; i < base + 30; ++i) ASSERT_FALSE(table.unlock("key-" + std::to_string(i)));
      EXPECT_EQ(table.size(), 0u);
    }
    // An entry kept for reuse must not make its former key look locked.
    EXPECT_EQ(table.unlock("key-0").text(), "key is not locked");
  }
}

TEST(KeyLockTable, IsEmptyOnceConcurrentUsersHaveGone) {
  stages::KeyLockTable table;
  constexpr int kThreads = 16;
  // One counter for each key, holding the number of threads now between lock and unlock of that
  // key. If the lock excludes, fetch_add finds 0 every time; any other value means that two
  // threads were inside together.
  std::vector<std::atomic<int>> inside(4);
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Sixteen threads step through four keys from shifted starting points, so several threads
        // compete for each key while other keys are in use.
        std::size_t k = static_cast<std::size_t>((t + i) % 4);
        std::string key = "key-" + std::to_string(k);
        ASSERT_FALSE(table.lock(key));
        if (inside[k].fetch_add(1) != 0) overlapped = true;
        // Giving up the processor inside the locked part makes an overlap more likely to show if
        // the lock fails to exclude.
        std::this_thread::yield();
        inside[k].fetch_sub(1);
        ASSERT_FALSE(table.unlock(key));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(table.size(), 0u);
}

TEST(KeyLockTable, UnlockOfAKeyNotHeldFails) {
  stages::KeyLockTable table;
  EXPECT_EQ(table.unlock("nobody").text(), "key is not locked");
  ASSERT_FALSE(table.lock("k"));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.unlock("k"));
  EXPECT_EQ(table.size(), 0u);
}

TEST(StoredAnswer, RoundTripsStatusEveryValueInOrderAndTheBody) {
  stages::StoredAnswer answer;
  answer.status = 404;
  // The repeated name is split by another header, so grouping or merging equal names would change
  // the list and fail the comparison.
  answer.headers = {
      {"X-Request-Id", "a"}, {"Vary", "Origin"}, {"X-Request-Id", "b"}, {"Content-Type", "x/y"}};
  std::string body("bin\0ary\r\n", 9);
  answer.body = body;
  std::string bytes;
  ASSERT_FALSE(stages::encodeAnswer(answer, bytes));
  stages::StoredAnswer back;
  ASSERT_FALSE(stages::decodeAnswer(bytes, back));
  EXPECT_EQ(back.status, 404);
  EXPECT_EQ(back.headers, answer.headers);
  EXPECT_EQ(back.body, body);
  // Every proper prefix is tried, from no bytes to all but the last, so a cut within a length, a
  // header or the body must give the same error.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    stages::StoredAnswer partial;
    EXPECT_EQ(stages::decodeAnswer(std::string_view(bytes).substr(0, cut), partial).text(),
              "truncated answer")
        << cut;
  }
}

// The store keeps the encoded bytes as they are, so they must carry no spare capacity.
TEST(StoredAnswer, EncodesIntoExactlyTheSpaceItNeeds) {
  stages::StoredAnswer answer;
  answer.headers.assign(20, {"X-Security-Header-Name", "some value of a header"});
  std::string body(1000, 'b');
  answer.body = body;
  std::string bytes;
  ASSERT_FALSE(stages::encodeAnswer(answer, bytes));
  // Each header takes 8 bytes besides its name and value of 22 characters each, which makes 20 *
  // 52 = 1040; with the three 4-byte fields and the body the total is 2052.
  EXPECT_EQ(bytes.size(), 4 + 4 + 20 * (8 + 22 + 22) + 4 + 1000u);
  EXPECT_EQ(bytes.capacity(), bytes.size());
}

// Straight from the context: the bytes of the answer taken as a list of lines first.
TEST(StoredAnswer, EncodingFromTheContextMatchesTheListOfLines) {
  http::Router router;
  http::ErrorHandler onError = http::defaultErrorHandler;
  // The cases cover a status left at 0, an answer with no content type set, an empty body and a
  // longer one.
  struct Case {
    int status;
    bool withType;
    std::string body;
  } cases[] = {{0, false, "Hello"}, {201, true, ""}, {404, true, std::string(300, 'x')}};
  for (const Case& c : cases) {
    http::RequestContext ctx(router, onError);
    ctx.setStatus(c.status);
    // The same name is added before and after the content type, so the two encoders must agree on
    // the order of the lines as well as on their content.
    ctx.responseHeaders().add("X-Request-Id", "a");
    if (c.withType) ctx.set("Content-Type", "application/json");
    ctx.responseHeaders().add("X-Request-Id", "b");
    ctx.body() = c.body;
    std::string fromList;
    std::string direct;
    ASSERT_FALSE(stages::encodeAnswer(stages::storedAnswerOf(ctx), fromList));
    ASSERT_FALSE(stages::encodeAnswerOf(ctx, direct));
    EXPECT_EQ(direct, fromList) << c.status;
    EXPECT_EQ(direct.capacity(), direct.size());
  }
}

}  // namespace
