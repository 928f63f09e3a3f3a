/*
 * Pins the exact text of the three log formats and the rule for which statements get logged. The
 * format functions are called directly with fixed durations, so their results compare as whole
 * strings. The last test sends statements through a Log with a collecting sink and checks which of
 * them produce a record and how a record is framed.
 */
#include "persistence/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace persistence {
namespace {

using namespace std::chrono_literals;

const Location kAt{"/src/main/main.cpp", 61};

TEST(Log, FormatA) {
  EXPECT_EQ(Log::formatA(kAt, "boom"),
            "\x1b[35m/src/main/main.cpp:61\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize "
            "database, got error boom");
}

TEST(Log, FormatB) {
  // 1234567 ns is 1.234567 ms, which rounds to three decimals as 1.235.
  EXPECT_EQ(Log::formatB(kAt, "ERROR: bad (SQLSTATE 42601)", 1234567ns, 0, "SELECT 1"),
            "\x1b[31;1m/src/main/main.cpp:61 \x1b[35;1mERROR: bad (SQLSTATE 42601)\n\x1b[0m\x1b[33m"
            "[1.235ms] \x1b[34;1m[rows:0]\x1b[0m SELECT 1");
  // An unset row count is written as a dash, unlike a count of 0.
  EXPECT_NE(Log::formatB(kAt, "e", 0ns, std::nullopt, "x").find("[rows:-]"), std::string::npos);
}

TEST(Log, FormatC) {
  EXPECT_EQ(Log::formatC(kAt, 250000000ns, 3, "SELECT 2"),
            "\x1b[32m/src/main/main.cpp:61 \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m"
            "[250.000ms] \x1b[33m[rows:3]\x1b[35m SELECT 2\x1b[0m");
}

TEST(Log, OnlyFailuresAndSlowStatementsAreWritten) {
  std::vector<std::string> records;
  Log log([&](std::string_view r) { records.emplace_back(r); });
  std::string error = "ERROR: x (SQLSTATE 00000)";
  // A null error pointer means success. Exactly 200 ms is not logged and 201 ms is, while the
  // failed statement is logged after just 1 ms.
  log.statement(kAt, 200ms, 1, "fast enough", nullptr);
  log.statement(kAt, 201ms, 1, "slow", nullptr);
  log.statement(kAt, 1ms, 0, "failed", &error);
  ASSERT_EQ(records.size(), 2u);
  // A dot does not match a newline in this regex dialect, hence the (.|\n) for records that span
  // lines.
  std::regex frame("\r\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (.|\n)*\n");
  EXPECT_TRUE(std::regex_match(records[0], frame));
  EXPECT_NE(records[0].find("SLOW SQL"), std::string::npos);
  EXPECT_NE(records[1].find("[rows:0]\x1b[0m failed\n"), std::string::npos);
}

}  // namespace
}  // namespace persistence
