/*
 * Pins the rules that turn declared names into database names for columns, tables, unique
 * constraints and indexes. The expected values are literal, because a changed rule would no longer
 * match tables that already exist.
 */
#include "model/naming.h"

#include <gtest/gtest.h>

namespace model {
namespace {

struct Case {
  const char* name;
  const char* column;
};

// A run of capitals stays one word and its last capital starts the next: HTTPServer gives
// http_server. Capitals alone do not settle every row: HTTPAPIKey must split into http, api and
// key, and UserIDs must keep its plural s.
TEST(Naming, ColumnNames) {
  const Case cases[] = {
      {"ID", "id"},
      {"CreatedAt", "created_at"},
      {"UpdatedAt", "updated_at"},
      {"DeletedAt", "deleted_at"},
      {"ImageURL", "image_url"},
      {"Title", "title"},
      {"FirstName", "first_name"},
      {"LastTitle", "last_title"},
      {"EMail", "e_mail"},
      {"Active", "active"},
      {"HTTPServer", "http_server"},
      {"APIKey", "api_key"},
      {"UUID", "uuid"},
      {"UserID", "user_id"},
      {"UserIDs", "user_ids"},
      {"JSONData", "json_data"},
      {"IPAddress", "ip_address"},
      {"HTTPAPIKey", "http_api_key"},
      {"ABCDef", "abc_def"},
      {"ABC", "abc"},
      {"A", "a"},
      {"Ansprechpartner", "ansprechpartner"},
      {"Address2Line", "address2_line"},
      {"lowerStart", "lower_start"},
  };
  for (const Case& c : cases) EXPECT_EQ(columnName(c.name), c.column) << c.name;
}

// Company becomes companies but Key just gains an s, as its y follows a vowel; Address takes "es".
TEST(Naming, TableNamesArePlural) {
  EXPECT_EQ(tableName("Ansprechpartner"), "ansprechpartners");
  EXPECT_EQ(tableName("Address"), "addresses");
  EXPECT_EQ(tableName("Company"), "companies");
  EXPECT_EQ(tableName("Key"), "keys");
  EXPECT_EQ(tableName("APIKey"), "api_keys");
}

TEST(Naming, ConstraintAndIndexNames) {
  EXPECT_EQ(uniqueConstraintName("ansprechpartners", "e_mail"), "uni_ansprechpartners_e_mail");
  EXPECT_EQ(indexName("ansprechpartners", columnName("DeletedAt")),
            "idx_ansprechpartners_deleted_at");
}

}  // namespace
}  // namespace model
