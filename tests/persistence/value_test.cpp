/*
 * Checks the text forms of a Value: the SQL literals that literal and renderStatement produce, and
 * the form that parameterText gives a parameter. Literals show times in the local zone of the
 * process, so their fixture sets TZ and restores it afterwards; parameterText writes UTC with an
 * offset and needs no fixture.
 */
#include "persistence/value.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace persistence {
namespace {

using namespace std::chrono;

// Literal times are local: these cases run in a fixed zone.
class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied because setenv may invalidate the pointer from getenv. An empty optional
    // means TZ was not set, which is not the same as set to an empty string.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Vienna", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(Render, Literals) {
  // Vienna is two hours ahead of UTC in July, so 10:02:03 here reads 12:02:03 in the literals.
  model::TimePoint t = sys_days{2024y / 7 / 1} + 10h + 2min + 3s;
  // Fractions are cut to milliseconds, not rounded, and lose trailing zeros: 100 ms plus 999 us
  // gives .1, and 999 us alone gives no fraction.
  struct Case {
    Value value;
    std::string literal;
  } cases[] = {
      {std::string("it's"), "'it''s'"},
      {std::string(""), "''"},
      {std::monostate{}, "NULL"},
      {true, "true"},
      {false, "false"},
      {std::int64_t{-5}, "-5"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {t, "'2024-07-01 12:02:03'"},
      {t + 120ms, "'2024-07-01 12:02:03.12'"},
      {t + 100ms + 999us, "'2024-07-01 12:02:03.1'"},
      {t + 1ms, "'2024-07-01 12:02:03.001'"},
      {t + 999us, "'2024-07-01 12:02:03'"},
  };
  for (const Case& c : cases) EXPECT_EQ(literal(c.value), c.literal);
}

TEST_F(Render, PlaceholdersReplacedInOrder) {
  std::vector<Value> params;
  for (int i = 1; i <= 11; ++i) params.emplace_back(std::int64_t{i * 100});
  // $10 is read as ten, not as $1 followed by a 0. $12 has no parameter and $x no number, so both
  // stay as they are.
  EXPECT_EQ(renderStatement("VALUES ($1,$2,$10,$11) -- $12 $x", params),
            "VALUES (100,200,1000,1100) -- $12 $x");
  // Inserted text is not searched for placeholders again.
  EXPECT_EQ(renderStatement("x = $1", {std::string("$2")}), "x = '$2'");
}

TEST(ParameterText, SentForms) {
  model::TimePoint t = sys_days{2024y / 7 / 1} + 10h + 2min + 3s + 45us;
  // Unlike a literal, this form keeps the microseconds.
  EXPECT_EQ(parameterText(Value{t}), "2024-07-01 10:02:03.000045+00");
  EXPECT_EQ(parameterText(Value{std::monostate{}}), std::nullopt);
  EXPECT_EQ(parameterText(Value{true}), "true");
  // The quote is not doubled, as this text is a bare value and not part of a statement.
  EXPECT_EQ(parameterText(Value{std::string("a'b")}), "a'b");
}

}  // namespace
}  // namespace persistence
