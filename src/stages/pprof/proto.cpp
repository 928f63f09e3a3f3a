/*
 * Builds the protobuf bytes of a profile by hand and compresses them, prints the same data as
 * text, and subtracts one profile from another. encodeProfile walks the samples once: a new
 * address becomes a location, a new function a function record, and texts become indexes into the
 * StringTable. Locations and functions gather in Writers of their own, which are joined behind the
 * samples at the end, followed by the strings. Ids start at 1, because 0 means none.
 */
#include "stages/pprof/proto.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "stages/pprof/symbolize.h"

namespace stages::pprof {
namespace {

// --- wire format ---
class Writer {
 public:
  // Seven bits per byte, lowest first, with the high bit set on every byte but the last: 300
  // becomes 0xAC 0x02.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void key(int field, int wireType) { varint(static_cast<std::uint64_t>(field) << 3 | wireType); }
  // A zero is left out, since a reader takes a missing number as 0. Values whose position matters
  // must go through packed instead.
  void uint(int field, std::uint64_t v) {
    if (v == 0) return;
    key(field, 0);
    varint(v);
  }
  // A negative value is cast, not zigzag encoded, so it takes the full ten bytes.
  void sint(int field, std::int64_t v) { uint(field, static_cast<std::uint64_t>(v)); }
  void boolean(int field, bool v) { uint(field, v ? 1 : 0); }
  // Unlike uint, this writes empty data too; the string table relies on it, as its entry 0 is ""
  // and must still take a place.
  void bytes(int field, std::string_view data) {
    key(field, 2);
    varint(data.size());
    out_.append(data);
  }
  void message(int field, const Writer& inner) { bytes(field, inner.out_); }
  // Keeps zeros, so that each value stays at the position of its sample type.
  template <class T>
  void packed(int field, const std::vector<T>& values) {
    if (values.empty()) return;
    Writer inner;
    for (T v : values) inner.varint(static_cast<std::uint64_t>(v));
    message(field, inner);
  }
  const std::string& data() const { return out_; }

 private:
  std::string out_;
};

class StringTable {
 public:
  // Takes index 0 for "", which the format requires and which lets a left-out index read as the
  // empty string.
  StringTable() { index(""); }
  // The new index is the size before the push, so ids_ and strings_ must grow together. A repeated
  // string gets its first index back.
  std::int64_t index(const std::string& s) {
    auto [it, inserted] = ids_.emplace(s, static_cast<std::int64_t>(strings_.size()));
    if (inserted) strings_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::unordered_map<std::string, std::int64_t> ids_;
  std::vector<std::string> strings_;
};

struct Mapping {
  std::uint64_t start = 0, limit = 0, offset = 0;
  std::string file;
};

std::vector<Mapping> executableMappings() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, limit = 0, offset = 0;
    char perms[8] = {};
    int consumed = 0;
    // The starred fields and %n are not counted, so a good line yields 4. %n notes where the path
    // begins; an anonymous mapping has none and gets an empty file.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &limit, perms, &offset,
                    &consumed) < 4) {
      continue;
    }
    if (perms[2] != 'x') continue;
    Mapping m{start, limit, offset,
              consumed > 0 ? line.substr(static_cast<std::size_t>(consumed)) : ""};
    out.push_back(std::move(m));
  }
  return out;
}

// Returns the position + 1, which encodeProfile uses as the mapping's id, or 0 for an address
// outside these mappings. limit itself is outside the range.
std::size_t mappingOf(const std::vector<Mapping>& mappings, std::uintptr_t pc) {
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    if (pc >= mappings[i].start && pc < mappings[i].limit) return i + 1;
  }
  return 0;
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Sized from deflateBound so that a single deflate call with Z_FINISH can write the whole
  // output; total_out then trims it.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Identifies a function by its names and file, so that many addresses inside it share one function
// record.
struct FunctionKey {
  std::string name, systemName, file;
  bool operator<(const FunctionKey& o) const {
    return std::tie(name, systemName, file) < std::tie(o.name, o.systemName, o.file);
  }
};

}  // namespace

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string encodeProfile(const ProfileData& profile) {
  Writer out;
  StringTable strings;
  for (const auto& [type, unit] : profile.sampleTypes) {
    Writer vt;
    vt.sint(1, strings.index(type));
    vt.sint(2, strings.index(unit));
    out.message(1, vt);
  }
  std::vector<Mapping> mappings = executableMappings();
  // Location per (address, exact?) pair; the id is its position + 1.
  std::map<std::pair<std::uintptr_t, bool>, std::uint64_t> locationIds;
  std::map<FunctionKey, std::uint64_t> functionIds;
  Writer locations;
  Writer functions;
  for (const ProfileSample& sample : profile.samples) {
    std::vector<std::uint64_t> ids;
    for (std::size_t f = 0; f < sample.stack.size(); ++f) {
      std::uintptr_t pc = sample.stack[f];
      // The same address may be an exact leaf in one stack and a return address in another. The
      // two are looked up one byte apart and may resolve to different lines, so they need separate
      // locations.
      bool exact = f == 0 && profile.leafIsExact;
      // The size is read before the insertion, so the first location gets id 1.
      auto [it, inserted] = locationIds.emplace(std::make_pair(pc, exact), locationIds.size() + 1);
      ids.push_back(it->second);
      if (!inserted) continue;
      Writer loc;
      loc.uint(1, it->second);
      loc.uint(2, mappingOf(mappings, pc));
      loc.uint(3, pc);
      Symbol symbol;
      // An address that cannot be resolved still gets its location, with address and mapping but
      // no line.
      if (symbolize(lookupAddress(profile, f, pc), symbol)) {
        FunctionKey key{symbol.name, symbol.systemName, symbol.file};
        auto [fit, newFunction] = functionIds.emplace(key, functionIds.size() + 1);
        if (newFunction) {
          Writer fn;
          fn.uint(1, fit->second);
          fn.sint(2, strings.index(symbol.name));
          fn.sint(3, strings.index(symbol.systemName));
          fn.sint(4, strings.index(symbol.file));
          functions.message(5, fn);
        }
        Writer line;
        line.uint(1, fit->second);
        line.sint(2, symbol.line);
        loc.message(4, line);
      }
      locations.message(4, loc);
    }
    Writer s;
    s.packed(1, ids);
    s.packed(2, sample.values);
    for (const auto& [k, v] : sample.labels) {
      Writer label;
      label.sint(1, strings.index(k));
      label.sint(2, strings.index(v));
      s.message(3, label);
    }
    out.message(2, s);
  }
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    Writer m;
    m.uint(1, i + 1);
    m.uint(2, mappings[i].start);
    m.uint(3, mappings[i].limit);
    m.uint(4, mappings[i].offset);
    m.sint(5, strings.index(mappings[i].file));
    // Fields 7 to 9 declare that functions, file names and line numbers are already filled in, so
    // a client does not try to resolve them again.
    m.boolean(7, true);
    m.boolean(8, true);
    m.boolean(9, true);
    out.message(3, m);
  }
  std::string body = out.data();
  body += locations.data();
  body += functions.data();
  // The string table goes last: every index above is known by now.
  Writer tail;
  // These must be indexed before the loop below writes the table out; a string added after it
  // would have an index but no entry.
  std::int64_t periodType = strings.index(profile.periodType);
  std::int64_t periodUnit = strings.index(profile.periodUnit);
  std::int64_t defaultType =
      profile.defaultSampleType.empty() ? 0 : strings.index(profile.defaultSampleType);
  for (const std::string& s : strings.strings()) tail.bytes(6, s);
  tail.sint(9, profile.timeNanos);
  tail.sint(10, profile.durationNanos);
  Writer pt;
  pt.sint(1, periodType);
  pt.sint(2, periodUnit);
  tail.message(11, pt);
  tail.sint(12, profile.period);
  tail.sint(14, defaultType);
  body += tail.data();
  return gzip(body);
}

std::string renderText(const ProfileData& profile, std::string_view name) {
  std::int64_t total = 0;
  // Sums only the first value of each sample, as the other values may have different units.
  for (const ProfileSample& s : profile.samples) total += s.values.empty() ? 0 : s.values[0];
  std::ostringstream out;
  out << name << " profile: total " << total << "\n";
  for (const ProfileSample& s : profile.samples) {
    for (std::size_t i = 0; i < s.values.size(); ++i) out << (i ? " " : "") << s.values[i];
    out << " @";
    for (std::uintptr_t pc : s.stack) out << " 0x" << std::hex << pc << std::dec;
    out << "\n";
    for (const auto& [k, v] : s.labels) out << "# " << k << "=" << v << "\n";
    for (std::size_t f = 0; f < s.stack.size(); ++f) {
      Symbol symbol;
      // The lookup uses the adjusted address but the printed offset uses the original: with a
      // function start of 0x1000, return address 0x1005 is looked up as 0x1004 and shown as +0x5.
      std::uintptr_t at = lookupAddress(profile, f, s.stack[f]);
      out << "#\t0x" << std::hex << s.stack[f] << std::dec << "\t";
      if (symbolize(at, symbol)) {
        out << symbol.name;
        if (symbol.start != 0) out << "+0x" << std::hex << (s.stack[f] - symbol.start) << std::dec;
        if (!symbol.file.empty()) out << "\t" << symbol.file << ":" << symbol.line;
      } else {
        out << "?";
      }
      out << "\n";
    }
    out << "\n";
  }
  return out.str();
}

// Adds the later samples and takes off the earlier ones under the same key, so 5 and then 3 leave
// 2. Samples that repeat a key within one profile are merged, and a stack found only in the
// earlier one comes out negative.
ProfileData subtractProfile(const ProfileData& later, const ProfileData& earlier) {
  using Key =
      std::pair<std::vector<std::uintptr_t>, std::vector<std::pair<std::string, std::string>>>;
  std::map<Key, std::size_t> index;
  // Copying first keeps the sample types, period and other settings of the later profile; only the
  // samples are rebuilt.
  ProfileData out = later;
  out.samples.clear();
  auto merge = [&](const ProfileSample& s, int sign) {
    Key key{s.stack, s.labels};
    auto [it, inserted] = index.emplace(key, out.samples.size());
    if (inserted) {
      out.samples.push_back(
          ProfileSample{s.stack, std::vector<std::int64_t>(s.values.size(), 0), s.labels});
    }
    auto& values = out.samples[it->second].values;
    for (std::size_t i = 0; i < values.size() && i < s.values.size(); ++i)
      values[i] += sign * s.values[i];
  };
  for (const ProfileSample& s : later.samples) merge(s, 1);
  for (const ProfileSample& s : earlier.samples) merge(s, -1);
  std::erase_if(out.samples, [](const ProfileSample& s) {
    for (std::int64_t v : s.values) {
      if (v != 0) return false;
    }
    return true;
  });
  return out;
}

}  // namespace stages::pprof
