// ctest-labels: concurrency
#include "stages/idempotency/idempotency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "http/app.h"
#include "stages/compress/compress.h"
#include "support/compress_decode.h"
#include "support/raw_client.h"
#include "support/chain_client.h"
#include "support/test_server.h"

namespace {

using testing_support::ChainClient;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;
using testing_support::ChainServer;

// Tests the idempotency stage with parts the tests can steer. The fixture places compression in
// front of the stage and gives it a real store and lock table, wrapped in TestStore and TestLocks,
// which count calls and inject failures. The handlers put their run number in the body, so
// "created #1" on a second request means a replay and "created #2" a new run. Time comes from a
// shared counter that setClock moves. The last test builds its own small store to reach the size
// bound.
const std::string kKey(36, 'k');

// Counts lock calls (a request waiting for a key has called lock) and can fail.
class TestLocks final : public stages::KeyLocker {
 public:
  // The count rises before table.lock can block, so a waiting request is already visible to the
  // test. With failLock set the table is never touched, and no entry is left behind.
  http::Error lock(std::string_view key) override {
    ++lockCalls;
    if (failLock) return http::makeError("boom");
    return table.lock(key);
  }
  // The real table is unlocked first and the failure reported afterwards, so an injected error
  // does not leave the key locked for the next request.
  http::Error unlock(std::string_view key) override {
    http::Error e = table.unlock(key);
    if (failUnlock) return http::makeError("boom");
    return e;
  }
  stages::KeyLockTable table;
  std::atomic<int> lockCalls{0};
  // Plain bools, unlike the counter: tests change them only while no request is under way.
  bool failLock = false;
  bool failUnlock = false;
};

// A store in front of a real one that can fail chosen operations or hand back
// corrupt bytes.
class TestStore final : public stages::AnswerStorage {
 public:
  explicit TestStore(std::shared_ptr<stages::AnswerStore> real) : real_(std::move(real)) {}
  http::Error get(std::string_view key, std::string& bytes, bool& found) override {
    // Calls are numbered from 1, so a failGetCall of 0 matches none of them.
    int call = ++gets;
    if (call == failGetCall) return http::makeError("boom");
    if (corrupt) {
      // Reported as found, so the stage goes on to decode two bytes that are too short to be an
      // answer.
      bytes = "xx";
      found = true;
      return {};
    }
    return real_->get(key, bytes, found);
  }
  http::Error set(std::string_view key, std::string_view bytes,
                  std::chrono::seconds lifetime) override {
    // Fails before the real store is reached, so its size stays as it was.
    if (failSet) return http::makeError("boom");
    return real_->set(key, bytes, lifetime);
  }
  // Reservations go straight to the real store, so its accounting of room holds even in tests
  // where set fails.
  http::Error reserve(std::string_view key, bool& room) override { return real_->reserve(key, room); }
  void unreserve(std::string_view key) override { real_->unreserve(key); }
  int failGetCall = 0;  // 1: the first look-up fails, 2: the second
  bool failSet = false;
  bool corrupt = false;
  std::atomic<int> gets{0};

 private:
  std::shared_ptr<stages::AnswerStore> real_;
};

class IdempotencyTest : public ::testing::Test {
 protected:
  // Shared with the store's clockSource, which holds its own copy of the pointer.
  std::shared_ptr<std::atomic<std::uint32_t>> clock_ =
      std::make_shared<std::atomic<std::uint32_t>>(2'000'000);
  // The initialiser is a lambda called on the spot and reads clock_, so clock_ must stay declared
  // above store_: members are initialised in order of declaration.
  std::shared_ptr<stages::AnswerStore> store_ = std::make_shared<stages::AnswerStore>([this] {
    stages::AnswerStoreSettings s;
    s.clockSource = [c = clock_] { return c->load(); };
    return s;
  }());
  std::shared_ptr<TestStore> testStore_ = std::make_shared<TestStore>(store_);
  std::shared_ptr<TestLocks> locks_ = std::make_shared<TestLocks>();
  std::atomic<int> runs_{0};
  // The first latch tells the test that the /slow handler has started, the second holds the
  // handler there. A latch cannot be reset and must not be counted below zero, so /slow may run
  // only once in a test.
  std::latch slowEntered_{1};
  std::latch slowRelease_{1};
  // Declared last and so destroyed first, while the counters and latches its handlers reach
  // through this still exist.
  std::unique_ptr<ChainServer> server_;

  void SetUp() override {
    server_ = std::make_unique<ChainServer>([this](http::App& app) {
      // Registered before the idempotency stage, so compression wraps it: the stage keeps the
      // plain body, and a replay is compressed afresh for whoever asks.
      app.use(stages::compress());
      app.use(stages::idempotency(stages::IdempotencySettings{}, testStore_, locks_));
      auto created = [this](http::RequestContext& ctx) {
        int n = ++runs_;
        ctx.setStatus(201);
        // One name added three times, to check that a stored answer keeps repeated headers and
        // their order.
        ctx.responseHeaders().add("X-Multi", "one");
        ctx.responseHeaders().add("X-Multi", "two");
        ctx.responseHeaders().add("X-Multi", "three");
        ctx.sendText("created #" + std::to_string(n));
        return http::Error();
      };
      app.add("POST", "/create", created);
      app.add("DELETE", "/other/:id", created);
      for (const char* method : {"GET", "HEAD", "TRACE", "OPTIONS", "PUT"})
        app.add(method, "/any", created);
      app.add("POST", "/large", [this](http::RequestContext& ctx) {
        ++runs_;
        ctx.set("Content-Type", "application/json");
        ctx.sendText(compress_testing::jsonBody(2000));
        return http::Error();
      });
      app.add("POST", "/panic", [this](http::RequestContext&) -> http::Error {
        // Counted before the throw, so the test can see that the handler was entered.
        ++runs_;
        throw std::runtime_error("handler panicked");
      });
      app.add("POST", "/slow", [this](http::RequestContext& ctx) {
        slowEntered_.count_down();
        slowRelease_.wait();
        ctx.sendText("slow #" + std::to_string(++runs_));
        return http::Error();
      });
    });
  }

  RawResponse send(std::string_view method, std::string_view path, std::string_view key,
                   std::string_view acceptEncoding = "") {
    ChainClient client(*server_);
    // The Accept-Encoding field is left out altogether when none is given, since an empty field is
    // not the same request as a missing one.
    std::string bytes =
        acceptEncoding.empty()
            ? request(method, path, {{"X-Idempotency-Key", key}})
            : request(method, path,
                      {{"X-Idempotency-Key", key}, {"Accept-Encoding", acceptEncoding}});
    return client.roundTrip(bytes, method == "HEAD");
  }

  // The two steps belong together: the source moves first, then the store is told to read it
  // again.
  void setClock(std::uint32_t seconds) {
    clock_->store(seconds);
    store_->refreshClock();
  }
};

TEST_F(IdempotencyTest, ASecondRequestWithTheKeyGetsTheStoredAnswerWithoutRunning) {
  RawResponse first = send("POST", "/create", kKey);
  RawResponse second = send("POST", "/create", kKey);
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, "created #1");
  EXPECT_EQ(second.all("X-Multi"), (std::vector<std::string>{"one", "two", "three"}));
  // The handler set no type; the stored answer records the one the client saw.
  EXPECT_EQ(second.header("Content-Type"), "text/plain; charset=utf-8");
  // A stored type must replace any default one and not be sent beside it.
  EXPECT_EQ(second.all("Content-Type").size(), 1u);
}

TEST_F(IdempotencyTest, TheKeyAloneSelectsTheAnswer) {
  send("POST", "/create", kKey);
  // This route shares the handler with /create, so had it run, the body would read "created #2".
  RawResponse other = send("DELETE", "/other/7", kKey);
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_EQ(other.status, 201);
  EXPECT_EQ(other.body, "created #1");
}

TEST_F(IdempotencyTest, AnyThirtySixBytesAreAKeyAndTheNameIgnoresCase) {
  const std::string notUuid = "this is no uuid, but 36 bytes long!!";
  // Guards the literal: with any other length the test would check the refusal instead.
  ASSERT_EQ(notUuid.size(), 36u);
  ChainClient client(*server_);
  client.roundTrip(request("POST", "/create", {{"x-idempotency-key", notUuid}}));
  RawResponse again =
      client.roundTrip(request("POST", "/create", {{"X-IDEMPOTENCY-KEY", notUuid}}));
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_EQ(again.body, "created #1");
}

TEST_F(IdempotencyTest, KeysOfAnotherLengthAreRefusedWithoutRunning) {
  for (std::size_t length : {35u, 37u, 1u}) {
    SCOPED_TRACE(length);
    // Offers "br", so the missing Content-Encoding below says something about the refusal and not
    // about the request.
    RawResponse r = send("POST", "/create", std::string(length, 'k'), "br");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body,
              "invalid idempotency key: invalid length: " + std::to_string(length) + " != 36");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.has("Content-Encoding"));
  }
  EXPECT_EQ(runs_.load(), 0);
  EXPECT_EQ(store_->size(), 0u);
}

TEST_F(IdempotencyTest, SafeMethodsPassWithAnyKey) {
  for (const char* method : {"GET", "HEAD", "TRACE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    int before = runs_.load();
    // A wrong length, then the same full-length key twice. All three must run; a replay of the
    // last would give before + 2.
    for (const std::string& key : {std::string("short"), kKey, kKey}) {
      RawResponse r = send(method, "/any", key);
      EXPECT_EQ(r.status, 201);
    }
    EXPECT_EQ(runs_.load(), before + 3);
  }
  EXPECT_EQ(store_->size(), 0u);
  // PUT is not among them.
  send("PUT", "/any", kKey);
  send("PUT", "/any", kKey);
  EXPECT_EQ(store_->size(), 1u);
}

TEST_F(IdempotencyTest, AnEmptyKeyStoresNothing) {
  ChainClient client(*server_);
  for (int i = 0; i < 2; ++i) {
    // Written out by hand so that the header is present with nothing after the colon.
    RawResponse r =
        client.roundTrip("POST /create HTTP/1.1\r\nHost: x\r\nX-Idempotency-Key:\r\n\r\n");
    EXPECT_EQ(r.body, "created #" + std::to_string(i + 1));
  }
  EXPECT_EQ(store_->size(), 0u);
  // The stage passes such a request on before it asks for a lock.
  EXPECT_EQ(locks_->lockCalls.load(), 0);
}

TEST_F(IdempotencyTest, AnAnswerExpiresAfterThirtyMinutes) {
  send("POST", "/create", kKey);
  // The lifetime is 1800 seconds. At an age of 1799 the answer is still replayed; at exactly 1800
  // it has expired and the handler runs again.
  setClock(2'000'000 + 1799);
  EXPECT_EQ(send("POST", "/create", kKey).body, "created #1");
  setClock(2'000'000 + 1800);
  EXPECT_EQ(send("POST", "/create", kKey).body, "created #2");
  // The fresh answer has its own thirty minutes.
  setClock(2'000'000 + 1800 + 1799);
  // The clock reads 2,003,599 here: 3599 seconds after the first answer but only 1799 after the
  // second.
  EXPECT_EQ(send("POST", "/create", kKey).body, "created #2");
  EXPECT_EQ(runs_.load(), 2);
}

TEST_F(IdempotencyTest, SimultaneousRequestsWithOneKeyRunOnce) {
  RawResponse first;
  std::thread a([&] { first = send("POST", "/slow", kKey); });
  // Waits until the first request is inside the handler and so holds the key. Without this the
  // second thread could get there first.
  slowEntered_.wait();
  RawResponse second;
  std::thread b([&] { second = send("POST", "/slow", kKey); });
  // The second request has reached the key's lock when it has asked for it.
  while (locks_->lockCalls.load() < 2) std::this_thread::yield();
  slowRelease_.count_down();
  a.join();
  b.join();
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(first.body, "slow #1");
  // The second request waited for the lock, then found the stored answer. Had it run as well, it
  // would read "slow #2".
  EXPECT_EQ(second.body, "slow #1");
  // An entry left in the table would mean that one of the two did not release the key.
  EXPECT_EQ(locks_->table.size(), 0u);
}

TEST_F(IdempotencyTest, AReplayIsCompressedByTheLaterRequestsAcceptEncoding) {
  const std::string original = compress_testing::jsonBody(2000);
  RawResponse plain = send("POST", "/large", kKey);
  EXPECT_FALSE(plain.has("Content-Encoding"));
  EXPECT_EQ(plain.body, original);
  // Each replay starts from the same stored plain body, so one run serves three encodings.
  for (const char* encoding : {"br", "gzip", "deflate"}) {
    RawResponse r = send("POST", "/large", kKey, encoding);
    EXPECT_EQ(r.header("Content-Encoding"), encoding);
    EXPECT_EQ(compress_testing::decodeBody(encoding, r.body), original);
  }
  const std::string other(36, 'o');
  RawResponse compressed = send("POST", "/large", other, "br");
  EXPECT_EQ(compressed.header("Content-Encoding"), "br");
  // Stored uncompressed: a client without Accept-Encoding gets the plain body.
  RawResponse replay = send("POST", "/large", other);
  EXPECT_FALSE(replay.has("Content-Encoding"));
  EXPECT_EQ(replay.body, original);
  // Six requests, two keys, two runs.
  EXPECT_EQ(runs_.load(), 2);
}

TEST_F(IdempotencyTest, APanicBelowReleasesTheKeyAndStoresNothing) {
  // Nothing in front of the stage recovers here; the server answers the panic.
  EXPECT_EQ(send("POST", "/panic", kKey).status, 500);
  EXPECT_EQ(locks_->table.size(), 0u);
  EXPECT_EQ(store_->size(), 0u);
  // The same key again: it would block here if the throw had left it locked, and would not run if
  // the failure had been stored.
  EXPECT_EQ(send("POST", "/panic", kKey).status, 500);
  EXPECT_EQ(runs_.load(), 2);
}

// One injected failure and the exact body it must produce. failGetCall picks the look-up: 1 is the
// one before the lock, 2 the one made while holding it.
struct FailureRow {
  const char* name;
  int failGetCall;
  bool failLock;
  bool failSet;
  bool corrupt;
  const char* text;
};

TEST_F(IdempotencyTest, StoreAndLockFailuresBecomeTheirErrors) {
  const FailureRow rows[] = {
      {"fast look-up", 1, false, false, false,
       "failed to write cached response at fastpath: failed to read response: boom"},
      {"lock", 0, true, false, false, "failed to lock: boom"},
      {"locked look-up", 2, false, false, false,
       "failed to write cached response while locked: failed to read response: boom"},
      {"store", 0, false, true, false,
       "failed to save response: the request was carried out (status 201) but its answer was not stored: boom"},
      {"decode", 0, false, false, true,
       "failed to write cached response at fastpath: failed to unmarshal response: truncated "
       "answer"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Restarted for each row, because failGetCall counts from this row's own request.
    testStore_->gets = 0;
    testStore_->failGetCall = row.failGetCall;
    testStore_->failSet = row.failSet;
    testStore_->corrupt = row.corrupt;
    locks_->failLock = row.failLock;
    RawResponse r =
        send("POST", "/create", std::string(36, static_cast<char>('a' + (&row - rows))));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, row.text);
    // The key must be free after every kind of failure, including those that happen while it is
    // held.
    EXPECT_EQ(locks_->table.size(), 0u);
  }
  EXPECT_EQ(store_->size(), 0u);
}

TEST_F(IdempotencyTest, AFailedUnlockIsLoggedAndLeavesTheAnswer) {
  locks_->failUnlock = true;
  testing::internal::CaptureStderr();
  // 35 letters and a quote make 36 bytes, a valid key that also shows how the log line escapes a
  // quote.
  RawResponse r = send("POST", "/create", std::string(35, 'q') + "\"");
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "created #1");
  EXPECT_EQ(logged,
            "[IDEMPOTENCY] failed to unlock key \"" + std::string(35, 'q') + "\\\"\": boom\n");
}

// A store with room for one answer beside one reservation.
TEST(IdempotencyFullStore, ANewKeyGets503WithoutRunningWhileAStoredKeyIsReplayed) {
  auto clock = std::make_shared<std::atomic<std::uint32_t>>(2'000'000);
  stages::AnswerStoreSettings settings;
  settings.clockSource = [clock] { return clock->load(); };
  // A request reserves 600 of the 700 bytes before it runs, which an empty store can grant. Once
  // the first answer is kept, the test relies on it taking more than the 100 left over, so that
  // the next reservation is refused.
  settings.maxTotalBytes = 700;
  settings.reservedBytes = 600;
  auto store = std::make_shared<stages::AnswerStore>(settings);
  // Declared before the server, whose handler holds a reference to it.
  std::atomic<int> runs{0};
  ChainServer server([&](http::App& app) {
    app.use(stages::idempotency(stages::IdempotencySettings{}, store,
                                std::make_shared<stages::KeyLockTable>()));
    app.add("POST", "/create", [&runs](http::RequestContext& ctx) {
      ctx.setStatus(201);
      ctx.sendText("created #" + std::to_string(++runs));
      return http::Error();
    });
  });
  auto send = [&server](std::string_view key) {
    ChainClient client(server);
    return client.roundTrip(request("POST", "/create", {{"X-Idempotency-Key", key}}));
  };
  const std::string stored(36, 's');
  ASSERT_EQ(send(stored).status, 201);
  testing::internal::CaptureStderr();
  // Two different new keys, so neither refusal can come from an answer stored for the other.
  for (char c : {'n', 'm'}) {
    RawResponse refused = send(std::string(36, c));
    EXPECT_EQ(refused.status, 503) << c;
    EXPECT_EQ(refused.header("Retry-After"), "1") << c;
  }
  // A replay needs no reservation, so a full store still serves the keys it holds.
  RawResponse replayed = send(stored);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(replayed.status, 201);
  EXPECT_EQ(replayed.body, "created #1");
  // One line for both refusals, naming the setting that raises the bound.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find("IDEMPOTENCY_STORE_MB"), std::string::npos) << logged;
  // Once the stored answer has expired it makes room for a new key.
  clock->fetch_add(30 * 60);
  store->refreshClock();
  EXPECT_EQ(send(std::string(36, 'n')).status, 201);
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
