/*
 * Turns a Value into text in two ways, each a visitor with one overload per alternative, so
 * std::visit picks the form by the type held. ParameterText gives bare text for the server, while
 * Literal gives the quoted text that renderStatement puts into a statement. Times differ too: UTC
 * in the first, local time in the second.
 */
#include "persistence/value.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace persistence {
namespace {

std::string utcText(model::TimePoint t) {
  using namespace std::chrono;
  // floor rounds down before 1970 as well, so the fraction is never negative: -0.25 s becomes
  // second -1 plus 750000 microseconds.
  auto secs = floor<seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld+00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>((t - secs).count()));
  return buf;
}

std::string localLiteral(model::TimePoint t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  auto millis = duration_cast<milliseconds>(t - secs).count();
  // A zero fraction is skipped, so trimming always stops at a nonzero digit: 120 ms gives .120,
  // then .12.
  if (millis != 0) {
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(millis));
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  out.push_back('\'');
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

struct ParameterText {
  std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
  std::optional<std::string> operator()(const std::string& s) const { return s; }
  std::optional<std::string> operator()(bool b) const { return b ? "true" : "false"; }
  std::optional<std::string> operator()(std::int64_t v) const { return std::to_string(v); }
  std::optional<std::string> operator()(std::uint64_t v) const { return std::to_string(v); }
  std::optional<std::string> operator()(model::TimePoint t) const { return utcText(t); }
};

struct Literal {
  std::string operator()(std::monostate) const { return "NULL"; }
  std::string operator()(const std::string& s) const { return quoted(s); }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(std::uint64_t v) const { return std::to_string(v); }
  std::string operator()(model::TimePoint t) const { return localLiteral(t); }
};

}  // namespace

std::optional<std::string> parameterText(const Value& value) {
  return std::visit(ParameterText{}, value);
}

std::string literal(const Value& value) {
  return std::visit(Literal{}, value);
}

// One pass over sql: inserted literals go straight to out and are not scanned again, so a value
// containing $1 stays as it is.
std::string renderStatement(std::string_view sql, const std::vector<Value>& params) {
  std::string out;
  std::size_t i = 0;
  while (i < sql.size()) {
    if (sql[i] == '$' && i + 1 < sql.size() &&
        std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      std::size_t j = i + 1;
      std::size_t n = 0;
      // Takes the whole run of digits, so $12 means value 12, not value 1 followed by a 2.
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) {
        n = n * 10 + static_cast<std::size_t>(sql[j] - '0');
        ++j;
      }
      // Numbers count from 1: $2 takes params[1]. For $0 or a number past the list, the $ is
      // copied unchanged and its digits follow in later rounds.
      if (n >= 1 && n <= params.size()) {
        out += literal(params[n - 1]);
        i = j;
        continue;
      }
    }
    out.push_back(sql[i]);
    ++i;
  }
  return out;
}

}  // namespace persistence
