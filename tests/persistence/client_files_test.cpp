// The two files the client reads by itself: the service file's sections and
// the password file's lines, as tables of file texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "persistence/passfile.h"
#include "persistence/service_file.h"

namespace persistence {
namespace {

// A file with the given text that lasts as long as the object, so a test that stops early at a
// failed assertion still removes it.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/ansp-clientfile-XXXXXX";
    // Creates the file under a unique name, so parallel runs do not collide. The descriptor is
    // closed at once, as the text is written through a stream.
    int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
    // The stream is a temporary and closes here, so the text is complete before a reader opens the
    // path.
    std::ofstream(path_) << text;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Covers picking a section by exact name and the failure texts. Section a ends at [b], so neither
// the port nor the user further down may show up in its keys. The spelling "database" is returned
// as dbname, with the blanks around the line removed.
TEST(ServiceFile, SectionsAndFailures) {
  const std::string text =
      "# services\n\n[a]\nhost = h1\n  database=d1  \n[b]\nhost=h2\nport=6000\n[a2]\nuser=x\n";
  struct Case {
    std::string file;
    std::string service;
    // Expected when the failure text is empty. A section that exists but holds nothing is a
    // success with no keys.
    KeyValues keys;
    std::string failure;
  } cases[] = {
      {text, "a", {{"host", "h1"}, {"dbname", "d1"}}, ""},
      {text, "b", {{"host", "h2"}, {"port", "6000"}}, ""},
      {text, "c", {}, "unable to find service: c"},
      {"[a]\nhost\n", "a", {}, "unable to parse line 2 of service file "},
      {"host=h\n[a]\n", "a", {}, "unable to parse line 1 of service file "},
      {"[a]\n", "a", {}, ""},
  };
  for (const Case& c : cases) {
    TempFile file(c.file);
    KeyValues keys;
    std::optional<std::string> failure = readService(file.path(), c.service, keys);
    if (c.failure.empty()) {
      EXPECT_EQ(failure, std::nullopt) << c.file;
      EXPECT_EQ(keys, c.keys) << c.file;
    } else {
      ASSERT_TRUE(failure) << c.file;
      // Tests for a prefix, since the parse messages go on after the expected text, where the
      // temporary file's name would differ on every run.
      EXPECT_EQ(failure->rfind(c.failure, 0), 0u) << *failure;
    }
  }
  KeyValues keys;
  EXPECT_EQ(readService("/nonexistent/services", "a", keys),
            "failed to read service file: /nonexistent/services");
}

// The first matching line wins: db.example on port 5432 fits the first two entries and gets
// "first". A star matches any value, and a socket directory as host is looked up as localhost.
TEST(PasswordFile, FirstMatchingLine) {
  // A backslash protects a colon or another backslash, so "h\:x" is the host h:x and
  // "pa\:ss\\word" the password pa:ss\word. The last line has too few fields and must match
  // nothing.
  const std::string text =
      "# comment\n"
      "db.example:5432:app:tivor:first\n"
      "*:5432:app:tivor:second\n"
      "localhost:*:*:tivor:socket\n"
      "h\\:x:1:*:*:pa\\:ss\\\\word\n"
      "short:line\n";
  struct Case {
    std::string host, port, database, user;
    std::optional<std::string> password;
  } cases[] = {
      {"db.example", "5432", "app", "tivor", "first"},
      {"other", "5432", "app", "tivor", "second"},
      {"other", "5433", "app", "tivor", std::nullopt},
      {"/var/run/postgresql", "5433", "x", "tivor", "socket"},
      {"h:x", "1", "d", "u", "pa:ss\\word"},
      {"short", "line", "", "", std::nullopt},
  };
  TempFile file(text);
  for (const Case& c : cases) {
    EXPECT_EQ(passwordFromFile(file.path(), c.host, c.port, c.database, c.user), c.password)
        << c.host << " " << c.port;
  }
  // A missing file gives the same answer as a file without a match: no password, and no error.
  EXPECT_EQ(passwordFromFile("/nonexistent/pgpass", "h", "1", "d", "u"), std::nullopt);
}

}  // namespace
}  // namespace persistence
