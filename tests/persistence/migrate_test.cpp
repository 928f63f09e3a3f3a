// Migration and seeding against a real server: the statements of a first and a
// second start, and the reconciliation of hand-made tables.
#include "persistence/migrate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "model/table.h"
#include "persistence/seed.h"
#include "persistence/sql_text.h"
#include "support/postgres_server.h"

namespace persistence {
namespace {

using testing_support::sharedPostgres;
using Rows = std::vector<std::vector<std::string>>;

const model::Table& table() {
  return model::ansprechpartnerTable();
}

// The expected statements are compared character by character with what the server logged.
// Parameters stay as $1 and $2, since their values are not part of the statement text.
const std::string kTableCheck =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
    "table_name = $1 AND table_type = $2";
// Sent only when the table already exists. A first start creates the index without asking.
const std::string kIndexCheck =
    "SELECT count(*) FROM pg_indexes WHERE tablename = $1 AND indexname = $2 AND schemaname = "
    "CURRENT_SCHEMA()";
// Only id and e_mail end up refusing nulls, id through the primary key. The unique constraint's
// name is built from uni_, the table and the column, and the reconciliation cases below drop and
// expect it under that name.
const std::string kCreateTable =
    "CREATE TABLE \"ansprechpartners\" (\"id\" bigserial,\"created_at\" timestamptz,\"updated_at\" "
    "timestamptz,\"deleted_at\" timestamptz,\"image_url\" text,\"title\" text,\"first_name\" "
    "text,\"last_name\" text,\"last_title\" text,\"e_mail\" text NOT NULL,\"phone\" "
    "text,\"mobile\" "
    "text,\"notes\" text,\"description\" text,\"active\" boolean,\"gender\" bigint,PRIMARY KEY "
    "(\"id\"),CONSTRAINT \"uni_ansprechpartners_e_mail\" UNIQUE (\"e_mail\"))";
const std::string kCreateIndex =
    "CREATE INDEX IF NOT EXISTS \"idx_ansprechpartners_deleted_at\" ON \"ansprechpartners\" "
    "(\"deleted_at\")";
// Fifteen of the sixteen columns: id is left to its sequence and read back through RETURNING.
const std::string kInsert =
    "INSERT INTO \"ansprechpartners\" "
    "(\"created_at\",\"updated_at\",\"deleted_at\",\"image_url\",\"title\",\"first_name\",\"last_"
    "name\",\"last_title\",\"e_mail\",\"phone\",\"mobile\",\"notes\",\"description\",\"active\","
    "\"gender\") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15) RETURNING \"id\"";

// The process id and a counter make the name unique across parallel runs and across tests. Each
// test needs an empty database, because it checks complete statement lists and the ids handed out
// by the sequence.
std::string freshDatabase() {
  static std::atomic<int> n{0};
  std::string name = "migrate_" + std::to_string(getpid()) + "_" + std::to_string(++n);
  sharedPostgres().createDatabase(name);
  return name;
}

// One start: open, migrate, insert the sample; what was logged.
struct Start {
  // Kept apart from the insertion's error, because the insertion is tried even after a failed
  // migration.
  Error migrated;
  Error inserted;
  std::string log;
  // After a successful insertion its ID holds the value the server returned.
  model::Ansprechpartner sample;
};

Start start(const std::string& db) {
  Start s;
  std::unique_ptr<Database> handle;
  Error opened = openDatabase(sharedPostgres().settings(db),
                              Log([&s](std::string_view r) { s.log += r; }), handle);
  EXPECT_FALSE(opened) << opened.text();
  // Without an open database there is nothing to migrate. Both errors then stay empty, and the
  // EXPECT above has already marked the test as failed.
  if (opened) return s;
  s.migrated = migrate(*handle, table());
  // PostgreSQL stores timestamps to the microsecond, so the finer part of the clock is cut off
  // first and the record equals what is stored.
  s.sample = sampleAnsprechpartner(
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  // Runs whatever migrate returned. The case with duplicate e-mails relies on this when it counts
  // three rows.
  s.inserted = insertRecord(*handle, s.sample);
  return s;
}

// A ping depends on how long a connection sat idle, so exact lists are compared without them. The
// argument is a copy, and the caller's list stays whole.
std::vector<std::string> withoutPings(std::vector<std::string> s) {
  std::erase(s, "-- ping");
  return s;
}

// The statements that change something: neither reads nor pings.
std::vector<std::string> changes(const std::vector<std::string>& s) {
  std::vector<std::string> out;
  for (const std::string& x : s) {
    // rfind with position 0 tests for a prefix. Since only reads and pings are dropped, begin,
    // commit and rollback stay in the result.
    if (x.rfind("SELECT", 0) != 0 && x != "-- ping") out.push_back(x);
  }
  return out;
}

// The search resumes one character after each match's start. Used on "\r\n", which opens each
// record, it gives the number of records logged.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Migrate, FirstStartCreatesTableIndexAndSample) {
  std::string db = freshDatabase();
  Start s = start(db);
  EXPECT_FALSE(s.migrated) << s.migrated.text();
  EXPECT_FALSE(s.inserted) << s.inserted.text();
  // The sequence is new, so the first record gets 1.
  EXPECT_EQ(s.sample.ID, 1u);
  EXPECT_EQ(s.log, "");
  // With the table absent, one check is followed directly by the creation: no columns, constraints
  // or indexes are read. The insertion runs in a transaction of its own after the migration.
  EXPECT_EQ(withoutPings(sharedPostgres().statements(db)),
            (std::vector<std::string>{kTableCheck, kCreateTable, kCreateIndex, "begin", kInsert,
                                      "commit"}));

  // Asks the server's catalogue for the outcome, so the test covers the table that exists and not
  // just the statement sent. Null defaults are turned into empty strings to fit the rows of plain
  // strings.
  Rows columns = sharedPostgres().query(
      db,
      "SELECT column_name, data_type, is_nullable, coalesce(column_default, '') FROM "
      "information_schema.columns WHERE table_name = 'ansprechpartners' ORDER BY ordinal_position");
  // bigserial shows up as a bigint with a default drawn from a sequence, and the primary key makes
  // id not nullable.
  Rows expected = {
      {"id", "bigint", "NO", "nextval('ansprechpartners_id_seq'::regclass)"},
      {"created_at", "timestamp with time zone", "YES", ""},
      {"updated_at", "timestamp with time zone", "YES", ""},
      {"deleted_at", "timestamp with time zone", "YES", ""},
      {"image_url", "text", "YES", ""},
      {"title", "text", "YES", ""},
      {"first_name", "text", "YES", ""},
      {"last_name", "text", "YES", ""},
      {"last_title", "text", "YES", ""},
      {"e_mail", "text", "NO", ""},
      {"phone", "text", "YES", ""},
      {"mobile", "text", "YES", ""},
      {"notes", "text", "YES", ""},
      {"description", "text", "YES", ""},
      {"active", "boolean", "YES", ""},
      {"gender", "bigint", "YES", ""},
  };
  EXPECT_EQ(columns, expected);
  EXPECT_EQ(sharedPostgres().query(db,
                                   "SELECT conname, contype, pg_get_constraintdef(oid) FROM "
                                   "pg_constraint WHERE conrelid = 'ansprechpartners'::regclass "
                                   "ORDER BY conname"),
            (Rows{{"ansprechpartners_pkey", "p", "PRIMARY KEY (id)"},
                  {"uni_ansprechpartners_e_mail", "u", "UNIQUE (e_mail)"}}));
  // The server prints the index definition in its own normalised form, which adds the schema and
  // the default btree method.
  EXPECT_EQ(sharedPostgres().query(db,
                                   "SELECT indexdef FROM pg_indexes WHERE indexname = "
                                   "'idx_ansprechpartners_deleted_at'"),
            (Rows{{"CREATE INDEX idx_ansprechpartners_deleted_at ON public.ansprechpartners USING "
                   "btree (deleted_at)"}}));
  // Empty texts are stored as empty strings, the sample's values as given.
  EXPECT_EQ(sharedPostgres().query(
                db,
                "SELECT image_url IS NULL, image_url, title, e_mail, phone, active, gender, "
                "deleted_at IS NULL, created_at = updated_at FROM ansprechpartners"),
            (Rows{{"f", "", "Herr", "berolf.quandtner@zelmar.example", "+43 660 00000000", "t", "0",
                   "t", "t"}}));
}

TEST(Migrate, SecondStartOnlyReadsAndTheInsertFailsOnce) {
  std::string db = freshDatabase();
  start(db);
  // The statement list covers the database's whole life, so its length after the first start marks
  // where the second one begins.
  std::size_t before = sharedPostgres().statements(db).size();
  Start s = start(db);
  EXPECT_FALSE(s.migrated) << s.migrated.text();
  ASSERT_TRUE(s.inserted);
  // 23505 is a unique violation: the sample's e-mail address is already in the table from the
  // first start.
  EXPECT_EQ(s.inserted.sqlstate(), "23505");

  std::vector<std::string> all = sharedPostgres().statements(db);
  std::vector<std::string> second =
      withoutPings({all.begin() + static_cast<long>(before), all.end()});
  // Nothing in the table's structure is touched. The only changing statements are those of the
  // failed insertion, which ends in a rollback.
  EXPECT_EQ(changes(second), (std::vector<std::string>{"begin", kInsert, "rollback"}));
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(second.front(), kTableCheck);
  // The last four statements are the index check, begin, the insert and rollback, so the index
  // check is the last thing the migration sends.
  EXPECT_EQ(second[second.size() - 4], kIndexCheck);
  // The reads of the table, one comment read for each of the sixteen columns.
  EXPECT_EQ(std::count_if(second.begin(), second.end(),
                          [](const std::string& x) {
                            return x.find("pg_description") != std::string::npos &&
                                   x.find("a.attname = $2") != std::string::npos;
                          }),
            16);

  // Exactly one format-B line.
  EXPECT_EQ(count(s.log, "\r\n"), 1u) << s.log;
  // The clock, the source line and the duration vary and are matched by pattern, the rest
  // literally. Parameters appear as their values: deleted_at as NULL, texts in quotes, the boolean
  // and the number bare. The fraction of a second is optional, with at most three digits.
  std::regex line(
      "\r\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \x1b\\[31;1m.*migrate_test\\.cpp:\\d+ "
      "\x1b\\[35;1mERROR: duplicate key value violates unique constraint "
      "\"uni_ansprechpartners_e_mail\" \\(SQLSTATE "
      "23505\\)\n\x1b\\[0m\x1b\\[33m\\[\\d+\\.\\d{3}ms\\] "
      "\x1b\\[34;1m\\[rows:0\\]\x1b\\[0m INSERT INTO \"ansprechpartners\" \\(.*\\) VALUES "
      "\\('\\d{4}-\\d\\d-\\d\\d "
      "\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,3})?','[^']*',NULL,'','Herr','Berolf',"
      "'Quandtner','','berolf.quandtner@zelmar.example','\\+43 660 00000000','','Berolf Quandtner "
      "- "
      "Lieferant @ Zelmar','Eine beispiel Beschreibung',true,0\\) RETURNING \"id\"\n");
  // regex_match has to cover the whole string, so any further output, before or after the record,
  // fails the test.
  EXPECT_TRUE(std::regex_match(s.log, line)) << s.log;

  EXPECT_EQ(sharedPostgres().query(db, "SELECT count(*) FROM ansprechpartners"), (Rows{{"1"}}));
  // Sequences are not rolled back: the failed insertion had already drawn 2, although the table
  // still holds one row.
  EXPECT_EQ(sharedPostgres().query(db, "SELECT last_value FROM ansprechpartners_id_seq"),
            (Rows{{"2"}}));
}

TEST(Migrate, DeletedSampleIsInsertedAgainButAMarkedOneBlocks) {
  std::string db = freshDatabase();
  start(db);
  // Marking a record sets deleted_at but leaves the row in place, so its e-mail address still
  // counts for the unique constraint.
  sharedPostgres().query(db, "UPDATE ansprechpartners SET deleted_at = now()");
  EXPECT_EQ(start(db).inserted.sqlstate(), "23505");
  sharedPostgres().query(db, "DELETE FROM ansprechpartners");
  Start s = start(db);
  EXPECT_FALSE(s.inserted) << s.inserted.text();
  // The first start took 1, the refused one used up 2, and this one gets 3.
  EXPECT_EQ(s.sample.ID, 3u);
}

// One way in which an existing table may differ from the declaration, with the statements that the
// next start should send for it. The table and its constraints are made as declared before setup
// runs, so each case spells out only its own deviation.
struct Reconcile {
  // Also becomes the suffix of the test's name, where gtest accepts only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> setup;     // run by hand after the declared table is made
  // The order counts. Columns follow the declaration, so WrongType expects title before gender
  // although gender was altered first. Within a column, Int8ToBoolean drops the default before
  // changing the type, since the server cannot convert a default of 0 to boolean by itself.
  std::vector<std::string> expected;  // the changing statements of the next start
  std::string check;                  // a query on the result
  // Values arrive as text: a boolean reads "t", but "true" when the query casts it to text.
  Rows checked;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Reconcile.
// Without it, a failure would print the struct as raw bytes.
void PrintTo(const Reconcile& r, std::ostream* os) {
  *os << r.name;
}

class Reconciliation : public ::testing::TestWithParam<Reconcile> {};

// Builds the declared table, damages it with the case's setup, then performs one ordinary start
// and compares both the statements sent and the resulting table.
TEST_P(Reconciliation, SendsTheStatementsAndShapesTheTable) {
  const Reconcile& c = GetParam();
  std::string db = freshDatabase();
  // Made by hand as the service's role, which owns it as it would own its own.
  sharedPostgres().query(db, "SET ROLE tivor; " + createTableSql(table()));
  // The role is set in front of each statement, so that objects added here also belong to it.
  // PostgreSQL lets only a table's owner, or a superuser, alter it.
  for (const std::string& sql : c.setup) sharedPostgres().query(db, "SET ROLE tivor; " + sql);
  // Taken after the setup, so that the hand-run statements are not mistaken for ones the migration
  // sent.
  std::size_t before = sharedPostgres().statements(db).size();
  Start s = start(db);
  std::vector<std::string> all = sharedPostgres().statements(db);
  std::vector<std::string> sent = changes({all.begin() + static_cast<long>(before), all.end()});
  // Drop the transaction of the insertion, which every start sends.
  ASSERT_GE(sent.size(), 3u);
  // These three are begin, the insert, and either commit or rollback. What remains is the work of
  // the migration alone.
  sent.resize(sent.size() - 3);
  EXPECT_EQ(sent, c.expected);
  // The Declared case has no query, as its point is that only the index is created.
  if (!c.check.empty()) {
    EXPECT_EQ(sharedPostgres().query(db, c.check), c.checked);
  }
}

// Start of each statement the migration uses to repair the table. The setup statements write the
// table name without quotes.
const std::string kAlter = "ALTER TABLE \"ansprechpartners\" ";

// createTableSql makes no index, so kCreateIndex ends each expected list except that of
// UniqueMissingDuplicates, where the failed constraint stops the migration. Its count of 3 is the
// two a@x rows plus the sample, inserted regardless. The cast in Int8ToBoolean goes through int
// because PostgreSQL has no direct cast from bigint to boolean. A nullable e_mail alone is left as
// it is; NOT NULL is restored only in the case where the column also has a default. Columns that
// are not declared stay untouched.
INSTANTIATE_TEST_SUITE_P(
    HandMadeTables, Reconciliation,
    ::testing::Values(
        Reconcile{"Declared", {}, {kCreateIndex}, "", {}},
        Reconcile{"MissingColumn",
                  {"ALTER TABLE ansprechpartners DROP COLUMN phone"},
                  {kAlter + "ADD \"phone\" text", kCreateIndex},
                  "SELECT data_type FROM information_schema.columns WHERE column_name = 'phone'",
                  {{"text"}}},
        Reconcile{
            "WrongType",
            {"ALTER TABLE ansprechpartners ALTER COLUMN gender TYPE integer",
             "ALTER TABLE ansprechpartners ALTER COLUMN title TYPE varchar(20)"},
            {kAlter + "ALTER COLUMN \"title\" TYPE text USING \"title\"::text",
             kAlter + "ALTER COLUMN \"gender\" TYPE bigint USING \"gender\"::bigint", kCreateIndex},
            "SELECT data_type FROM information_schema.columns WHERE column_name IN "
            "('title', 'gender') ORDER BY column_name",
            {{"bigint"}, {"text"}}},
        Reconcile{"Int8ToBoolean",
                  {"ALTER TABLE ansprechpartners ALTER COLUMN active TYPE int8 USING active::int",
                   "ALTER TABLE ansprechpartners ALTER COLUMN active SET DEFAULT 0",
                   "INSERT INTO ansprechpartners (e_mail, active) VALUES ('a@x', 1), ('b@x', 0)"},
                  {kAlter + "ALTER COLUMN \"active\" DROP DEFAULT",
                   kAlter + "ALTER COLUMN \"active\" TYPE boolean USING \"active\"::int::boolean",
                   kCreateIndex},
                  "SELECT e_mail, active::text, pg_typeof(active)::text FROM ansprechpartners "
                  "WHERE e_mail LIKE '%@x' ORDER BY e_mail",
                  {{"a@x", "true", "boolean"}, {"b@x", "false", "boolean"}}},
        Reconcile{"NotNull",
                  {"ALTER TABLE ansprechpartners ALTER COLUMN title SET NOT NULL"},
                  {kAlter + "ALTER COLUMN \"title\" DROP NOT NULL", kCreateIndex},
                  "SELECT is_nullable FROM information_schema.columns WHERE column_name = 'title'",
                  {{"YES"}}},
        Reconcile{"Default",
                  {"ALTER TABLE ansprechpartners ALTER COLUMN notes SET DEFAULT 'n/a'"},
                  {kAlter + "ALTER COLUMN \"notes\" DROP DEFAULT", kCreateIndex},
                  "SELECT column_default IS NULL FROM information_schema.columns WHERE "
                  "column_name = 'notes'",
                  {{"t"}}},
        Reconcile{"NullableEMailAloneStaysNullable",
                  {"ALTER TABLE ansprechpartners ALTER COLUMN e_mail DROP NOT NULL"},
                  {kCreateIndex},
                  "SELECT is_nullable FROM information_schema.columns WHERE column_name = 'e_mail'",
                  {{"YES"}}},
        Reconcile{"NullableEMailWithDefault",
                  {"ALTER TABLE ansprechpartners ALTER COLUMN e_mail DROP NOT NULL",
                   "ALTER TABLE ansprechpartners ALTER COLUMN e_mail SET DEFAULT ''"},
                  {kAlter + "ALTER COLUMN \"e_mail\" SET NOT NULL",
                   kAlter + "ALTER COLUMN \"e_mail\" DROP DEFAULT", kCreateIndex},
                  "SELECT is_nullable FROM information_schema.columns WHERE column_name = 'e_mail'",
                  {{"NO"}}},
        Reconcile{"UniqueMissingDistinct",
                  {"ALTER TABLE ansprechpartners DROP CONSTRAINT uni_ansprechpartners_e_mail",
                   "INSERT INTO ansprechpartners (e_mail) VALUES ('a@x'), ('b@x')"},
                  {kAlter + "ADD CONSTRAINT \"uni_ansprechpartners_e_mail\" UNIQUE (\"e_mail\")",
                   kCreateIndex},
                  "SELECT conname FROM pg_constraint WHERE contype = 'u' AND conrelid = "
                  "'ansprechpartners'::regclass",
                  {{"uni_ansprechpartners_e_mail"}}},
        Reconcile{"UniqueMissingDuplicates",
                  {"ALTER TABLE ansprechpartners DROP CONSTRAINT uni_ansprechpartners_e_mail",
                   "INSERT INTO ansprechpartners (e_mail) VALUES ('a@x'), ('a@x')"},
                  // The failed statement ends the migration: no index check follows.
                  {kAlter + "ADD CONSTRAINT \"uni_ansprechpartners_e_mail\" UNIQUE (\"e_mail\")"},
                  "SELECT count(*) FROM ansprechpartners",
                  {{"3"}}},
        Reconcile{"ExtraUniqueByDerivedName",
                  {"ALTER TABLE ansprechpartners ADD CONSTRAINT uni_ansprechpartners_phone "
                   "UNIQUE (phone)"},
                  {kAlter + "DROP CONSTRAINT \"uni_ansprechpartners_phone\"", kCreateIndex},
                  "SELECT conname FROM pg_constraint WHERE contype = 'u' AND conrelid = "
                  "'ansprechpartners'::regclass",
                  {{"uni_ansprechpartners_e_mail"}}},
        Reconcile{"ExtraUniqueByOtherName",
                  {"ALTER TABLE ansprechpartners ADD CONSTRAINT mobile_once UNIQUE (mobile)"},
                  {kAlter + "DROP CONSTRAINT \"mobile_once\"", kCreateIndex},
                  "SELECT conname FROM pg_constraint WHERE contype = 'u' AND conrelid = "
                  "'ansprechpartners'::regclass",
                  {{"uni_ansprechpartners_e_mail"}}},
        Reconcile{"UndeclaredColumnLeftAlone",
                  {"ALTER TABLE ansprechpartners ADD COLUMN extra int NOT NULL DEFAULT 7"},
                  {kCreateIndex},
                  "SELECT column_default FROM information_schema.columns WHERE column_name = "
                  "'extra'",
                  {{"7"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace persistence
