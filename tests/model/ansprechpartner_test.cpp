/*
 * Pins the outward forms of the model: its numeric gender codes, its JSON text and the database
 * table derived from its declaration. The JSON test compares the whole string, so field order, key
 * spelling and escaping all count. The table test compares names and types as lists, then looks at
 * single columns for their constraints.
 */
#include "model/ansprechpartner.h"

#include <gtest/gtest.h>

#include "model/table.h"

namespace model {
namespace {

using namespace std::chrono;

// The numbers appear in the JSON and fit the bigint column, so reordering the enumerators would
// change the meaning of stored rows.
TEST(Ansprechpartner, GenderCodes) {
  EXPECT_EQ(static_cast<std::int64_t>(Gender::Male), 0);
  EXPECT_EQ(static_cast<std::int64_t>(Gender::Female), 1);
  EXPECT_EQ(static_cast<std::int64_t>(Gender::Other), 2);
}

TEST(Ansprechpartner, JsonFormInDeclaredOrder) {
  Ansprechpartner a;
  a.ID = 7;
  // 120000 microseconds are 0.12 s and must print as ".12", without trailing zeros. UpdatedAt
  // below has no fraction and prints none.
  a.CreatedAt = sys_days{2024y / 3 / 5} + 13h + 4min + 5s + 120000us;
  a.UpdatedAt = sys_days{2024y / 3 / 5} + 13h + 4min + 5s;
  a.Title = "Herr";
  a.EMail = "a\"b@x";
  a.Notes = "<x>";
  a.Active = true;
  a.Gender = Gender::Other;
  EXPECT_EQ(toJson(a),
            "{\"ID\":7,\"CreatedAt\":\"2024-03-05T13:04:05.12Z\",\"UpdatedAt\":\"2024-03-05T13:04:"
            "05Z\",\"DeletedAt\":null,\"image_url\":\"\",\"title\":\"Herr\",\"first_name\":\"\","
            "\"last_name\":\"\",\"last_title\":\"\",\"e_mail\":\"a\\\"b@x\",\"phone\":\"\","
            "\"mobile\":\"\",\"notes\":\"\\u003cx\\u003e\",\"description\":\"\",\"active\":true,"
            "\"gender\":2}");
  // One microsecond needs all six digits, .000001. An unset DeletedAt was null in the text above.
  a.DeletedAt = sys_days{2025y / 1 / 1} + 1us;
  EXPECT_NE(toJson(a).find("\"DeletedAt\":\"2025-01-01T00:00:00.000001Z\""), std::string::npos);
}

TEST(Ansprechpartner, TableDerivedFromTheDeclaration) {
  const Table& t = ansprechpartnerTable();
  EXPECT_EQ(t.name, "ansprechpartners");
  std::vector<std::string> names;
  std::vector<std::string> types;
  for (const Column& c : t.columns) {
    names.push_back(c.name);
    types.push_back(c.type);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "created_at", "updated_at", "deleted_at",
                                             "image_url", "title", "first_name", "last_name",
                                             "last_title", "e_mail", "phone", "mobile", "notes",
                                             "description", "active", "gender"}));
  EXPECT_EQ(types,
            (std::vector<std::string>{"bigserial", "timestamptz", "timestamptz", "timestamptz",
                                      "text", "text", "text", "text", "text", "text", "text",
                                      "text", "text", "text", "boolean", "bigint"}));
  const Column* email = t.find("e_mail");
  // Stops the test here if the column is missing, since the lines below dereference the pointer.
  ASSERT_NE(email, nullptr);
  EXPECT_TRUE(email->notNull && email->unique);
  EXPECT_EQ(t.uniqueName(*email), "uni_ansprechpartners_e_mail");
  EXPECT_EQ(t.indexName(*t.find("deleted_at")), "idx_ansprechpartners_deleted_at");
  EXPECT_TRUE(t.find("id")->primaryKey);
  int constrained = 0;
  // Each flag adds 0 or 1, so an extra constraint on any column changes the sum even where no
  // other check looks.
  for (const Column& c : t.columns) constrained += c.primaryKey + c.notNull + c.unique + c.indexed;
  EXPECT_EQ(constrained, 4);  // the key, e_mail's two, the index
}

}  // namespace
}  // namespace model
