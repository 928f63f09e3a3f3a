// Header names and the response header list.
// Names are kept in canonical form: the first character and each one after a
// hyphen upper-case, every other ASCII letter lower-case ("X-Request-Id").
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

void canonicalizeInPlace(char* name, std::size_t size);
std::string canonicalName(std::string_view name);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct Header {
  std::string name;
  std::string value;
  // Set while the line holds a prepared field: its wire text ("Name: value\r\n"),
  // directly followed in memory by the next field's of the same set.
  std::string_view line;
};

// Fields set together on every request, fixed at start-up: their canonical
// names and wire lines made once. A slot that held a field on the request
// before still holds it, so setting them again copies nothing. It must outlive
// every list it is set on (as a stage outlives the contexts of its table).
class PreparedHeaders {
 public:
  using Fields = std::span<const std::pair<std::string_view, std::string_view>>;
  explicit PreparedHeaders(Fields fields);
  PreparedHeaders(const PreparedHeaders&) = delete;
  PreparedHeaders& operator=(const PreparedHeaders&) = delete;

  const std::vector<Header>& fields() const { return fields_; }
  // False when two fields share a name: they must then be set one by one.
  bool distinct() const { return distinct_; }
  // Might a field have this name? A set bit per name length, so most other
  // names are told apart by their length alone.
  bool mayHold(std::string_view name) const {
    return name.size() >= 64 || (lengths_ >> name.size() & 1) != 0;
  }

 private:
  std::vector<Header> fields_;  // each with its line
  std::string lines_;  // all the lines, one after the other: runs of them are written at once
  std::uint64_t lengths_ = 0;
  bool distinct_ = true;
};

// Response headers in the order they were first set. Cleared lists keep their
// strings' storage, so steady-state requests allocate nothing for headers.
class ResponseHeaders {
 public:
  // Replaces every earlier value of the name; keeps the position of the first.
  void set(std::string_view name, std::string_view value);
  // Adds one more line of that name.
  void add(std::string_view name, std::string_view value);
  // Adds values without repeating one already present (the list rule of append).
  void append(std::string_view name, std::initializer_list<std::string_view> values);
  void remove(std::string_view name);
  // As set() of each field in turn.
  void set(const PreparedHeaders& prepared);
  // The first value of the name; empty when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  void clear() { size_ = 0; }

  std::size_t size() const { return size_; }
  const Header& operator[](std::size_t i) const { return slots_[i]; }
  const Header* begin() const { return slots_.data(); }
  const Header* end() const { return slots_.data() + size_; }

 private:
  Header& push(std::string_view name, std::string_view value);
  bool holdsAnyOf(const PreparedHeaders& prepared) const;
  long find(std::string_view canonical) const;

  std::vector<Header> slots_;
  std::size_t size_ = 0;
  std::string scratch_;
};

}  // namespace http
