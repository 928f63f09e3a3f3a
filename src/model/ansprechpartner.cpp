/*
 * Declares the sixteen fields of the contact record and writes a record as JSON from that
 * declaration. Each entry carries a small reader function that returns a FieldValue; toJson walks
 * the entries in order and lets JsonValue choose the text form by the type held. The order of the
 * entries is thus the order of the JSON keys and, through table.cpp, of the table's columns.
 */
#include "model/ansprechpartner.h"

#include <cstdio>

namespace model {
namespace {

using A = Ansprechpartner;

FieldValue text(const std::string& s) {
  return s;
}

// The loop variable is unsigned so that bytes from 0x80 up do not compare below 0x20; they reach
// the last branch and are copied unchanged, which leaves UTF-8 text as it is.
void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // JSON allows these three characters as they are; the escaped form keeps the output from
      // being read as markup when it is placed inside HTML.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Visitor with one overload for each alternative of FieldValue. It appends to the caller's string
// through a reference, so it must not outlive that string.
struct JsonValue {
  std::string& out;
  void operator()(std::monostate) const { out += "null"; }
  void operator()(const std::string& s) const { appendJsonString(out, s); }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::int64_t v) const { out += std::to_string(v); }
  void operator()(std::uint64_t v) const { out += std::to_string(v); }
  void operator()(TimePoint t) const { appendJsonString(out, rfc3339(t)); }
};

}  // namespace

const std::array<FieldSpec, 16>& ansprechpartnerFields() {
  // Built on the first call and kept until the process ends, so pointers to entries stay valid;
  // table.cpp stores such pointers. The four flags are, in order, primaryKey, notNull, unique and
  // indexed.
  static const std::array<FieldSpec, 16> kFields = {{
      {"ID", "ID", "bigserial", true, false, false, false,
       [](const A& a) -> FieldValue { return a.ID; }},
      {"CreatedAt", "CreatedAt", "timestamptz", false, false, false, false,
       [](const A& a) -> FieldValue { return a.CreatedAt; }},
      {"UpdatedAt", "UpdatedAt", "timestamptz", false, false, false, false,
       [](const A& a) -> FieldValue { return a.UpdatedAt; }},
      {"DeletedAt", "DeletedAt", "timestamptz", false, false, false, true,
       [](const A& a) -> FieldValue {
         if (a.DeletedAt) return *a.DeletedAt;
         return std::monostate{};
       }},
      {"ImageURL", "image_url", "text", false, false, false, false,
       [](const A& a) { return text(a.ImageURL); }},
      {"Title", "title", "text", false, false, false, false,
       [](const A& a) { return text(a.Title); }},
      {"FirstName", "first_name", "text", false, false, false, false,
       [](const A& a) { return text(a.FirstName); }},
      {"LastName", "last_name", "text", false, false, false, false,
       [](const A& a) { return text(a.LastName); }},
      {"LastTitle", "last_title", "text", false, false, false, false,
       [](const A& a) { return text(a.LastTitle); }},
      {"EMail", "e_mail", "text", false, true, true, false,
       [](const A& a) { return text(a.EMail); }},
      {"Phone", "phone", "text", false, false, false, false,
       [](const A& a) { return text(a.Phone); }},
      {"Mobile", "mobile", "text", false, false, false, false,
       [](const A& a) { return text(a.Mobile); }},
      {"Notes", "notes", "text", false, false, false, false,
       [](const A& a) { return text(a.Notes); }},
      {"Description", "description", "text", false, false, false, false,
       [](const A& a) { return text(a.Description); }},
      {"Active", "active", "boolean", false, false, false, false,
       [](const A& a) -> FieldValue { return a.Active; }},
      {"Gender", "gender", "bigint", false, false, false, false,
       [](const A& a) -> FieldValue { return static_cast<std::int64_t>(a.Gender); }},
  }};
  return kFields;
}

std::string rfc3339(TimePoint t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970: one
  // second before the epoch gives 1969-12-31T23:59:59Z.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  long long fraction = hms.subseconds().count();
  // Microseconds need six digits with leading zeros: 1500 prints as .001500 and is trimmed to
  // .0015. A zero fraction is skipped, so the trimming loop always meets a digit other than 0
  // before the dot.
  if (fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", fraction);
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out.push_back('Z');
  return out;
}

std::string toJson(const Ansprechpartner& record) {
  std::string out = "{";
  bool first = true;
  for (const FieldSpec& f : ansprechpartnerFields()) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, f.jsonKey);
    out.push_back(':');
    std::visit(JsonValue{out}, f.value(record));
  }
  out.push_back('}');
  return out;
}

}  // namespace model
