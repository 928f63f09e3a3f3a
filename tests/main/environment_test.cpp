/*
 * Checks name lookup in an environment built from a list of entries, from nothing, or from the
 * running process. The first table runs every name through both lookup and get, which have to
 * agree on what is set.
 */
#include "main/environment.h"

#include <gtest/gtest.h>

namespace {

TEST(Environment, LooksUpTheEntriesItWasGiven) {
  // The null pointer ends the list, as in the environ of a process. "BROKEN" has no equals sign
  // and so defines nothing, while "EQ=a=b" is split at its first one.
  const char* entries[] = {"TERM=xterm", "NO_COLOR=", "HOST_PROC=/host/proc", "BROKEN", "TERM=dumb",
                           "EQ=a=b", nullptr};
  main_::Environment env(entries);
  struct Row {
    const char* name;
    const char* want;  // nullptr: not set
  } rows[] = {
      {"TERM", "xterm"},  // the first entry of a name wins, as with getenv
      {"NO_COLOR", ""},
      {"HOST_PROC", "/host/proc"},
      {"BROKEN", nullptr},
      {"EQ", "a=b"},
      {"MISSING", nullptr},
  };
  for (const Row& row : rows) {
    if (row.want == nullptr) {
      EXPECT_FALSE(env.lookup(row.name)) << row.name;
      EXPECT_EQ(env.get(row.name), nullptr) << row.name;
    } else {
      EXPECT_EQ(env.lookup(row.name), row.want) << row.name;
      EXPECT_STREQ(env.get(row.name), row.want) << row.name;
    }
  }
}

TEST(Environment, AnEmptyOneHasNothing) {
  main_::Environment env;
  EXPECT_FALSE(env.lookup("PATH"));
  EXPECT_EQ(env.get("PATH"), nullptr);
}

TEST(Environment, FromProcessCopiesTheProcessEnvironment) {
  setenv("ANSP_ENVIRONMENT_TEST", "copied", 1);
  main_::Environment env = main_::Environment::fromProcess();
  unsetenv("ANSP_ENVIRONMENT_TEST");
  EXPECT_EQ(env.lookup("ANSP_ENVIRONMENT_TEST"), "copied") << "a snapshot, not a view";
}

}  // namespace
