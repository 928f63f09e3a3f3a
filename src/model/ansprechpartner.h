// The persisted contact-person record and the declaration of its fields, from
// which the table, its column list, constraint and index are derived (table.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace model {

// Instants at the database's resolution.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

enum class Gender : std::int64_t { Male = 0, Female = 1, Other = 2 };

// Field names as the table's columns are derived from them (naming.h).
struct Ansprechpartner {
  std::uint64_t ID = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<TimePoint> DeletedAt;  // empty while the record is live
  std::string ImageURL;
  std::string Title;
  std::string FirstName;
  std::string LastName;
  std::string LastTitle;
  std::string EMail;  // required, unique over the table
  std::string Phone;
  std::string Mobile;
  std::string Notes;
  std::string Description;
  bool Active = false;
  ::model::Gender Gender = ::model::Gender::Male;
};

// One field's value as it is written out: monostate for an empty optional.
using FieldValue =
    std::variant<std::monostate, std::string, bool, std::int64_t, std::uint64_t, TimePoint>;

// The declaration of one field: its name in the record, its JSON key, its column
// type and constraints, and how to read it from a record.
struct FieldSpec {
  std::string_view name;
  std::string_view jsonKey;
  std::string_view columnType;
  bool primaryKey = false;
  bool notNull = false;
  bool unique = false;
  bool indexed = false;
  FieldValue (*value)(const Ansprechpartner&) = nullptr;
};

inline constexpr std::string_view kAnsprechpartnerRecordName = "Ansprechpartner";

// The sixteen fields in their order: housekeeping first, then the contact fields.
const std::array<FieldSpec, 16>& ansprechpartnerFields();

// The JSON object: the declared keys in order, times as RFC 3339 (UTC), DeletedAt
// null while empty, Gender as a number.
std::string toJson(const Ansprechpartner& record);

// "2006-01-02T15:04:05.999999Z": UTC, fraction without trailing zeros.
std::string rfc3339(TimePoint t);

}  // namespace model
