/*
 * Turns names in mixed case into database names. splitWords cuts a name into runs of capitals and
 * the text after them, and asInitialisms decides whether a run is made of known abbreviations.
 * columnName joins the resulting words, and tableName puts the joined name in the plural. A change
 * to the rules or to the list of initialisms can therefore rename columns and tables derived from
 * unchanged fields.
 */
#include "model/naming.h"

#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace model {
namespace {

// The order has no meaning, because the longest match wins: HTTPS is preferred to HTTP wherever
// both fit.
constexpr std::array<std::string_view, 39> kInitialisms = {
    "ACL",   "API", "ASCII", "CPU",  "CSS", "DNS",  "EOF",  "GUID", "HTML", "HTTP",
    "HTTPS", "ID",  "IP",    "JSON", "LHS", "QPS",  "RAM",  "RHS",  "RPC",  "SLA",
    "SMTP",  "SQL", "SSH",   "TCP",  "TLS", "TTL",  "UDP",  "UI",   "UID",  "UUID",
    "URI",   "URL", "UTF8",  "VM",   "XML", "XMPP", "XSRF", "XSS",  "DB"};

bool isUpper(char c) {
  // The cast is needed because std::isupper is undefined for negative char values other than EOF;
  // the same holds for the calls below.
  return std::isupper(static_cast<unsigned char>(c)) != 0;
}
bool isLower(char c) {
  return std::islower(static_cast<unsigned char>(c)) != 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A run of capitals as a sequence of initialisms (longest match first at each
// position), or nothing when some part of it is no initialism.
std::optional<std::vector<std::string_view>> asInitialisms(std::string_view run) {
  // Takes the longest match and never goes back: HTTPID gives HTTP and ID, but HTTPSQL takes HTTPS
  // first, finds nothing for QL and returns nothing.
  std::vector<std::string_view> words;
  while (!run.empty()) {
    std::string_view best;
    for (std::string_view i : kInitialisms) {
      if (run.substr(0, i.size()) == i && i.size() > best.size()) best = i;
    }
    if (best.empty()) return std::nullopt;
    words.push_back(best);
    run.remove_prefix(best.size());
  }
  return words;
}

// Words of a capital run: its initialisms, or the run as one word.
void addRun(std::string_view run, std::vector<std::string>& words) {
  if (run.empty()) return;
  if (auto parts = asInitialisms(run)) {
    for (std::string_view p : *parts) words.push_back(lower(p));
  } else {
    words.push_back(lower(run));
  }
}

std::vector<std::string> splitWords(std::string_view name) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < name.size()) {
    // Each pass takes the capitals at i and then everything up to the next capital, digits
    // included. One of the two parts is never empty, so i always advances.
    std::size_t runEnd = i;
    while (runEnd < name.size() && isUpper(name[runEnd])) ++runEnd;
    std::size_t tailEnd = runEnd;
    while (tailEnd < name.size() && !isUpper(name[tailEnd])) ++tailEnd;
    std::string_view run = name.substr(i, runEnd - i);
    std::string_view tail = name.substr(runEnd, tailEnd - runEnd);
    bool lowerFollows = !tail.empty() && isLower(tail.front());
    if (run.size() > 1 && lowerFollows) {
      std::string_view head = run.substr(0, run.size() - 1);
      if (!asInitialisms(head) && asInitialisms(run)) {
        // "IDs": the whole run is the initialism and the letters belong to it.
        words.push_back(lower(run) + lower(tail));
      } else {
        // "EMail", "HTTPServer": the last capital starts the next word.
        addRun(head, words);
        words.push_back(lower(name.substr(runEnd - 1, tailEnd - runEnd + 1)));
      }
    } else if (run.empty() || run.size() == 1) {
      // "Title" is one word here; a name that starts in lower case, such as "fooBar", gives "foo"
      // from an empty run first.
      words.push_back(lower(name.substr(i, tailEnd - i)));
    } else {
      addRun(run, words);
      // A tail that starts with no lower-case letter joins the last word: "URL2" becomes "url2".
      // addRun has added at least one word, since the run is not empty.
      if (!tail.empty()) words.back() += lower(tail);
    }
    i = tailEnd;
  }
  return words;
}

// Goes by spelling alone: "box" becomes "boxes", "category" becomes "categories", and "day"
// becomes "days" because a vowel stands before the y.
std::string plural(std::string word) {
  auto endsWith = [&](std::string_view s) {
    return word.size() >= s.size() && word.compare(word.size() - s.size(), s.size(), s) == 0;
  };
  if (endsWith("s") || endsWith("x") || endsWith("z") || endsWith("ch") || endsWith("sh")) {
    return word + "es";
  }
  if (word.size() >= 2 && endsWith("y") &&
      std::string_view("aeiou").find(word[word.size() - 2]) == std::string_view::npos) {
    word.pop_back();
    return word + "ies";
  }
  return word + "s";
}

}  // namespace

std::string columnName(std::string_view fieldName) {
  std::string out;
  for (const std::string& w : splitWords(fieldName)) {
    if (!out.empty()) out.push_back('_');
    out += w;
  }
  return out;
}

std::string tableName(std::string_view recordName) {
  // The plural is formed after joining, so only the last word of a longer name changes.
  return plural(columnName(recordName));
}

std::string uniqueConstraintName(std::string_view table, std::string_view column) {
  return "uni_" + std::string(table) + "_" + std::string(column);
}

std::string indexName(std::string_view table, std::string_view column) {
  return "idx_" + std::string(table) + "_" + std::string(column);
}

}  // namespace model
