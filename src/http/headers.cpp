#include "http/headers.h"

namespace http {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Canonical names compare equal byte for byte; callers canonicalise first.
bool needsCanonical(std::string_view name) {
  bool up = true;
  for (char c : name) {
    if (c != (up ? upper(c) : lower(c))) return true;
    up = c == '-';
  }
  return false;
}

// The list rule: a value counts as present when it is the whole current value,
// its first item, or an item after a blank.
bool listHas(std::string_view current, std::string_view value) {
  if (current == value) return true;
  // The size check keeps current[value.size()] in range, and the comma keeps "Accept" from
  // matching "Accept-Encoding, Origin".
  if (current.size() > value.size() && current.starts_with(value) && current[value.size()] == ',') return true;
  if (current.size() > value.size() && current.ends_with(value) &&
      current[current.size() - value.size() - 1] == ' ') {
    return true;
  }
  // A hit inside a longer item does not end the search: for "Origin" in "XOrigin, Origin, Accept",
  // the hit at 1 follows an X, but the one at 9 has a blank before it and a comma after it.
  for (std::size_t pos = current.find(value); pos != std::string_view::npos;
       pos = current.find(value, pos + 1)) {
    if (pos > 0 && current[pos - 1] == ' ' && pos + value.size() < current.size() &&
        current[pos + value.size()] == ',') {
      return true;
    }
  }
  return false;
}

}  // namespace

void canonicalizeInPlace(char* name, std::size_t size) {
  // True at the start and after each hyphen: "x-request-ID" becomes "X-Request-Id".
  bool up = true;
  for (std::size_t i = 0; i < size; ++i) {
    name[i] = up ? upper(name[i]) : lower(name[i]);
    up = name[i] == '-';
  }
}

std::string canonicalName(std::string_view name) {
  std::string out(name);
  canonicalizeInPlace(out.data(), out.size());
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names mostly arrive in the spelling they are compared with: equal bytes first.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

PreparedHeaders::PreparedHeaders(Fields fields) {
  fields_.reserve(fields.size());
  std::vector<std::size_t> ends;
  for (const auto& [name, value] : fields) {
    std::string canonical = canonicalName(name);
    for (const Header& earlier : fields_) distinct_ = distinct_ && earlier.name != canonical;
    lengths_ |= canonical.size() < 64 ? std::uint64_t{1} << canonical.size() : 0;
    lines_.append(canonical).append(": ").append(value).append("\r\n");
    ends.push_back(lines_.size());
    fields_.push_back(Header{std::move(canonical), std::string(value), {}});
  }
  // Views taken once the text no longer grows.
  std::size_t start = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    fields_[i].line = std::string_view(lines_).substr(start, ends[i] - start);
    start = ends[i];
  }
}

bool ResponseHeaders::holdsAnyOf(const PreparedHeaders& prepared) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (!prepared.mayHold(slots_[i].name)) continue;
    for (const Header& f : prepared.fields())
      if (equalsIgnoreCase(slots_[i].name, f.name)) return true;
  }
  return false;
}

void ResponseHeaders::set(const PreparedHeaders& prepared) {
  if (!prepared.distinct() || holdsAnyOf(prepared)) {
    for (const Header& f : prepared.fields()) set(f.name, f.value);
    return;
  }
  // None of the names is there yet: each field is a new line at the end.
  for (const Header& f : prepared.fields()) {
    if (size_ == slots_.size()) slots_.emplace_back();
    Header& h = slots_[size_++];
    if (h.line.data() == f.line.data()) continue;
    h.name.assign(f.name);
    h.value.assign(f.value);
    h.line = f.line;
  }
}

Header& ResponseHeaders::push(std::string_view name, std::string_view value) {
  if (size_ == slots_.size()) slots_.emplace_back();
  Header& h = slots_[size_++];
  h.line = {};
  // Requests set the same headers in the same order: the slot usually holds this
  // name, canonical, from the request before (also when the caller's spelling
  // is not canonical, as "X-Request-ID": the canonical form follows the letters).
  if (h.name != name && !equalsIgnoreCase(h.name, name)) {
    h.name.assign(name);
    if (needsCanonical(name)) canonicalizeInPlace(h.name.data(), h.name.size());
  }
  h.value.assign(value);
  return h;
}

long ResponseHeaders::find(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (equalsIgnoreCase(slots_[i].name, name)) return static_cast<long>(i);
  }
  return -1;
}

void ResponseHeaders::set(std::string_view name, std::string_view value) {
  long at = find(name);
  if (at < 0) {
    push(name, value);
    return;
  }
  slots_[static_cast<std::size_t>(at)].value.assign(value);
  slots_[static_cast<std::size_t>(at)].line = {};
  // Drop later lines of the same name, keeping the slots for reuse.
  std::size_t out = static_cast<std::size_t>(at) + 1;
  for (std::size_t i = out; i < size_; ++i) {
    if (equalsIgnoreCase(slots_[i].name, name)) continue;
    if (i != out) std::swap(slots_[i], slots_[out]);
    ++out;
  }
  size_ = out;
}

void ResponseHeaders::add(std::string_view name, std::string_view value) { push(name, value); }

void ResponseHeaders::remove(std::string_view name) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (equalsIgnoreCase(slots_[i].name, name)) continue;
    if (i != out) std::swap(slots_[i], slots_[out]);
    ++out;
  }
  size_ = out;
}

void ResponseHeaders::append(std::string_view name, std::initializer_list<std::string_view> values) {
  if (values.size() == 0) return;
  std::string_view before = get(name);
  // Built in a separate string because before points into the slot that set() rewrites below.
  scratch_.assign(before);
  for (std::string_view v : values) {
    if (scratch_.empty()) {
      scratch_.assign(v);
    } else if (!listHas(scratch_, v)) {
      scratch_.append(", ").append(v);
    }
  }
  // Appending Origin and Accept to "Accept" gives "Accept, Origin"; when nothing was added, the
  // list is left alone.
  if (scratch_ != before) set(name, scratch_);
}

// The view points into the slot's own string, so it must not be kept across a later change to the
// list.
std::string_view ResponseHeaders::get(std::string_view name) const {
  long at = find(name);
  return at < 0 ? std::string_view() : std::string_view(slots_[static_cast<std::size_t>(at)].value);
}

bool ResponseHeaders::has(std::string_view name) const { return find(name) >= 0; }

}  // namespace http
