// Header names and the response header list.
// Names are kept in canonical form: the first character and each one after a
// hyphen upper-case, every other ASCII letter lower-case ("X-Request-Id").
#pragma once

#include <cstddef>
#include <initializer_list>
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
  long find(std::string_view canonical) const;

  std::vector<Header> slots_;
  std::size_t size_ = 0;
  std::string scratch_;
};

}  // namespace http
