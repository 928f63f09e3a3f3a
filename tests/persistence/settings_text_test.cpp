/*
 * Feeds connection strings in keyword/value and URL form to parseSettings and checks what it
 * leaves in a ParsedSettings: the client keys, the run-time parameters and the time zone. An Error
 * that tests false means success; for a failing text the message must quote the input with its
 * password masked. One test goes a step further and passes the parsed settings to
 * makeConnectConfig, to see under which libpq keys they end up.
 */
#include "persistence/settings_text.h"

#include <gtest/gtest.h>

#include "persistence/connect.h"

namespace persistence {
namespace {

// Keeps the pairs in the order written, so an expected list also states the order of the keys.
KeyValues kv(std::initializer_list<std::pair<const char*, const char*>> l) {
  KeyValues out;
  for (auto [k, v] : l) out.emplace_back(k, v);
  return out;
}

TEST(SettingsText, KeywordValueSplitsClientKeysFromRunTimeParameters) {
  ParsedSettings p;
  // The parser sees 'a b\'c' once C++ has read the literal: the quotes allow the blank, the
  // backslash allows the inner quote, and the value is a b'c. Blanks around the equals sign of
  // port are ignored.
  ASSERT_FALSE(parseSettings(
      "host=db user=tivor password='a b\\'c' database=tivor port = 5432 sslmode=prefer "
      "TimeZone=Europe/Vienna application_name=x",
      p));
  // The keyword database comes out as dbname; the keys otherwise keep their names and the order of
  // the text.
  EXPECT_EQ(p.client, kv({{"host", "db"},
                          {"user", "tivor"},
                          {"password", "a b'c"},
                          {"dbname", "tivor"},
                          {"port", "5432"},
                          {"sslmode", "prefer"}}));
  EXPECT_EQ(p.runtime, kv({{"TimeZone", "Europe/Vienna"}, {"application_name", "x"}}));
  // The zone is noted here in addition to its entry in the runtime list, not instead of it.
  EXPECT_EQ(p.timeZone, "Europe/Vienna");
}

TEST(SettingsText, Url) {
  ParsedSettings p;
  // Escaped separators do not split the URL: us%40r stays one user name and becomes us@r, and
  // p%3Ass becomes p:ss.
  ASSERT_FALSE(parseSettings(
      "postgres://us%40r:p%3Ass@h1:5433,[::1]:5434/my%20db?sslmode=require&timezone=UTC", p));
  // Several hosts become two parallel comma lists, so h1 goes with 5433 and ::1 with 5434. The
  // brackets around the IPv6 address are dropped.
  EXPECT_EQ(p.client, kv({{"user", "us@r"},
                          {"password", "p:ss"},
                          {"host", "h1,::1"},
                          {"port", "5433,5434"},
                          {"dbname", "my db"},
                          {"sslmode", "require"}}));
  EXPECT_EQ(p.runtime, kv({{"timezone", "UTC"}}));
  EXPECT_EQ(p.timeZone, "UTC");
}

TEST(SettingsText, FailuresShowTheTextWithThePasswordMasked) {
  // The mask replaces the whole value with its quotes: password='se cret' is shown as
  // password=xxxxx, and an unterminated quote is masked up to the end of the text.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"host=h password=secret port=x",
       "cannot parse `host=h password=xxxxx port=x`: invalid port (\"x\" is not a port number)"},
      {"password='se cret' port=70000",
       "cannot parse `password=xxxxx port=70000`: invalid port (\"70000\" is not a port number)"},
      {"host=h password=secret user",
       "cannot parse `host=h password=xxxxx user`: failed to parse as keyword/value (invalid "
       "keyword/value)"},
      {"password='unterminated",
       "cannot parse `password=xxxxx`: failed to parse as keyword/value (unterminated quoted "
       "string in connection info string)"},
      {"connect_timeout=soon",
       "cannot parse `connect_timeout=soon`: invalid connect_timeout "
       "(\"soon\" is not a number of seconds)"},
      {"target_session_attrs=any-old",
       "cannot parse `target_session_attrs=any-old`: invalid target_session_attrs (unknown "
       "target_session_attrs value: \"any-old\")"},
      {"sslmode=sometimes",
       "cannot parse `sslmode=sometimes`: failed to configure TLS (sslmode is "
       "invalid)"},
      {"sslrootcert=/nonexistent/root.crt",
       "cannot parse `sslrootcert=/nonexistent/root.crt`: failed to configure TLS (unable to read "
       "sslrootcert /nonexistent/root.crt: No such file or directory)"},
      {"postgres://u:secret@h/db%zz",
       "cannot parse `postgres://u:xxxxx@h/db%zz`: failed to parse as URL (invalid URL escape)"},
      {"postgres://u@h/db?password=secret&port=x",
       "cannot parse `postgres://u@h/db?password=xxxxx&port=x`: invalid port (\"x\" is not a port "
       "number)"},
  };
  for (const Case& c : cases) {
    ParsedSettings p;
    Error e = parseSettings(c.text, p);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.text(), c.error);
    // The row with 'se cret' does not contain this word in its input, so there only the exact
    // comparison above proves the masking.
    EXPECT_EQ(e.text().find("secret"), std::string::npos);
  }
}

TEST(SettingsText, RunTimeParametersTravelInOptions) {
  ParsedSettings p;
  ASSERT_FALSE(
      parseSettings("host=h TimeZone=Europe/Vienna search_path='a b' application_name=app", p));
  ConnectConfig c = makeConnectConfig(p);
  // A missing key gives a marker of its own, so it cannot be confused with a key whose value is
  // empty.
  auto find = [&](const std::string& key) -> std::string {
    for (const auto& [k, v] : c.libpqKeys) {
      if (k == key) return v;
    }
    return "<absent>";
  };
  EXPECT_EQ(find("options"),
            "-c TimeZone=Europe/Vienna -c search_path=a\\ b -c timezone=Europe/Vienna");
  // application_name is passed as a key of its own and is therefore not among the -c switches.
  EXPECT_EQ(find("application_name"), "app");
  EXPECT_EQ(find("TimeZone"), "<absent>");
  EXPECT_EQ(c.hosts, "h");
  EXPECT_EQ(c.timeZone, "Europe/Vienna");
}

}  // namespace
}  // namespace persistence
