// Statements through the pool against a real server: prepared once per
// connection, simple queries as they are, slow and failed ones logged.
#include "persistence/database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/postgres_server.h"

namespace persistence {
namespace {

using testing_support::sharedPostgres;

struct Handle {
  std::unique_ptr<Database> db;
  std::string log;
};

std::unique_ptr<Handle> openFresh(const std::string& name) {
  sharedPostgres().createDatabase(name);
  auto h = std::make_unique<Handle>();
  // The sink keeps this plain pointer. The Handle lives on the heap, so its address stays the same
  // when the unique_ptr is returned to the test.
  Handle* raw = h.get();
  Error e = openDatabase(sharedPostgres().settings(name),
                         Log([raw](std::string_view r) { raw->log += r; }), h->db);
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_FALSE(e) << e.text();
  return h;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A fixed location, so the expected log records can spell out here.cpp:9.
const Location kAt{"here.cpp", 9};

TEST(Database, RowStatementsArePreparedOnceAndReused) {
  auto h = openFresh("prepared");
  for (int i = 0; i < 3; ++i) {
    // Only the parameter changes between rounds: 0, 1 and 2 give "1", "2" and "3". The statement
    // text stays the same, which is what lets the prepared statement be reused.
    StatementResult r = h->db->query(kAt, "SELECT $1::int + 1", {std::int64_t{i}});
    ASSERT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(r.rows,
              (std::vector<std::vector<std::optional<std::string>>>{{std::to_string(i + 1)}}));
    EXPECT_EQ(r.count, 1);
  }
  std::string log = sharedPostgres().logText();
  // All databases share one server log, and the bracketed database name picks out this test's
  // lines.
  EXPECT_EQ(count(log, "[prepared] LOG:  execute ansp_stmt_1: SELECT $1::int + 1"), 3u) << log;
  EXPECT_EQ(count(log, "ansp_stmt_2"), 0u);
  EXPECT_EQ(h->log, "");
}

TEST(Database, StatementCacheEvictsTheLeastRecentlyUsed) {
  auto h = openFresh("cache");
  // The bound is inclusive, so one more distinct text is sent than the cache holds. SELECT 0
  // becomes ansp_stmt_1, SELECT 1 becomes ansp_stmt_2, and the last text pushes out ansp_stmt_1.
  for (std::size_t i = 0; i <= kStatementCacheSize; ++i) {
    ASSERT_FALSE(h->db->query(kAt, "SELECT " + std::to_string(i), {}).error);
  }
  std::string log = sharedPostgres().logText();
  EXPECT_EQ(count(log, "[cache] LOG:  statement: DEALLOCATE ansp_stmt_1\n"), 1u);
  EXPECT_EQ(count(log, "DEALLOCATE ansp_stmt_2\n"), 0u);
  // A cached statement is used again and becomes the most recent; the evicted first
  // one is prepared anew, evicting the least recent of the rest.
  ASSERT_FALSE(h->db->query(kAt, "SELECT 1", {}).error);
  ASSERT_FALSE(h->db->query(kAt, "SELECT 0", {}).error);
  log = sharedPostgres().logText();
  EXPECT_EQ(count(log, "[cache] LOG:  execute ansp_stmt_2: SELECT 1\n"), 2u);
  // Names are not reused. The loop used up 513 of them, so preparing SELECT 0 again takes 514.
  EXPECT_EQ(count(log, "[cache] LOG:  execute ansp_stmt_514: SELECT 0\n"), 1u);
  // SELECT 1 was refreshed just before, which leaves ansp_stmt_3 as the least recently used.
  EXPECT_EQ(count(log, "DEALLOCATE ansp_stmt_3\n"), 1u);
}

TEST(Database, SimpleQueriesHaveNoRowCount) {
  auto h = openFresh("simple");
  StatementResult r = h->db->exec(kAt, "CREATE TABLE t (x int)");
  ASSERT_FALSE(r.error) << r.error.text();
  // An unset count is distinct from zero, while the insert below reports its two rows.
  EXPECT_EQ(r.count, std::nullopt);
  r = h->db->query(kAt, "INSERT INTO t VALUES ($1), ($2)", {std::int64_t{1}, std::int64_t{2}});
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(sharedPostgres().statements("simple"),
            (std::vector<std::string>{"-- ping", "CREATE TABLE t (x int)",
                                      "INSERT INTO t VALUES ($1), ($2)"}));
}

TEST(Database, FailedStatementIsFormatB) {
  auto h = openFresh("failed");
  // The quote in o'k tests the escaping in the log, where the parameter is written into the text
  // as 'o''k'.
  StatementResult r = h->db->query(kAt, "SELECT * FROM missing WHERE x = $1", {std::string("o'k")});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.text(), "ERROR: relation \"missing\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(r.error.sqlstate(), "42P01");
  EXPECT_NE(h->log.find("\x1b[31;1mhere.cpp:9 \x1b[35;1mERROR: relation \"missing\" does not exist "
                        "(SQLSTATE 42P01)\n\x1b[0m\x1b[33m["),
            std::string::npos)
      << h->log;
  EXPECT_NE(h->log.find("ms] \x1b[34;1m[rows:0]\x1b[0m SELECT * FROM missing WHERE x = 'o''k'\n"),
            std::string::npos)
      << h->log;
}

TEST(Database, SlowStatementIsFormatC) {
  auto h = openFresh("slow");
  // A sleep of 250 ms passes the 200 ms limit. The measured time varies, so the checks below match
  // only the text around it.
  ASSERT_FALSE(h->db->query(kAt, "SELECT pg_sleep(0.25)", {}).error);
  EXPECT_NE(h->log.find("\x1b[32mhere.cpp:9 \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m["),
            std::string::npos)
      << h->log;
  EXPECT_NE(h->log.find("ms] \x1b[33m[rows:1]\x1b[35m SELECT pg_sleep(0.25)\x1b[0m\n"),
            std::string::npos)
      << h->log;
}

TEST(Database, AtMostTwoIdleConnections) {
  auto h = openFresh("idle_pool");
  {
    // Three leases held at once force three connections. They all go back at the end of the block,
    // and the pool keeps two.
    Lease a, b, c;
    ASSERT_FALSE(h->db->acquire(a));
    ASSERT_FALSE(h->db->acquire(b));
    ASSERT_FALSE(h->db->acquire(c));
  }
  // Counts from the postgres database, so the counting connection is not itself counted.
  auto open = [&] {
    return sharedPostgres().query(
        "postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = 'idle_pool'");
  };
  // A closed connection leaves pg_stat_activity only once its backend has exited, so this polls
  // for up to 50 times 20 ms, about a second.
  for (int i = 0; i < 50 && open() != std::vector<std::vector<std::string>>{{"2"}}; ++i)
    usleep(20000);
  EXPECT_EQ(open(), (std::vector<std::vector<std::string>>{{"2"}}));
}

}  // namespace
}  // namespace persistence
