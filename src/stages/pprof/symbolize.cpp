/*
 * Turns a code address into a function name, source file and line. symbolize asks dladdr first and
 * then libbacktrace, whose callbacks write into small structs on the caller's stack. All
 * libbacktrace look-ups share the one state; without it, dladdr's answer has to do.
 */
#include "stages/pprof/symbolize.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace stages::pprof {
namespace {

// Errors can be dropped because a failed look-up leaves the result struct at its defaults, which
// symbolize tests.
void ignoreError(void*, const char*, int) {}

backtrace_state* state() {
  // Built once, never freed: libbacktrace has no way to release a state.
  static backtrace_state* s = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
  return s;
}

struct SymInfo {
  const char* name = nullptr;
  std::uintptr_t start = 0;
};

void onSymInfo(void* data, std::uintptr_t, const char* name, std::uintptr_t value, std::uintptr_t) {
  auto* info = static_cast<SymInfo*>(data);
  info->name = name;
  info->start = value;
}

struct PcInfo {
  std::string file;
  int line = 0;
  std::string function;
};

// Called innermost inlined frame first; the last call is the real function.
int onPcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* info = static_cast<PcInfo*>(data);
  if (file != nullptr) info->file = file;
  info->line = line;
  if (function != nullptr) info->function = function;
  return 0;
}

}  // namespace

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free. It returns null for a plain C name,
  // which is then handed back unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void warmUpSymbolizer() {
  (void)state();
}

void loadDebugData() {
  static const bool loaded = [] {
    Symbol symbol;
    // This function's own address lies in loaded code, so looking it up makes libbacktrace read
    // its data.
    return symbolize(reinterpret_cast<std::uintptr_t>(&loadDebugData), symbol);
  }();
  (void)loaded;
}

bool symbolize(std::uintptr_t pc, Symbol& out) {
  // Callers may reuse one Symbol for many addresses, so nothing from the previous look-up may
  // remain.
  out = Symbol{};
  Dl_info dl{};
  if (dladdr(reinterpret_cast<void*>(pc), &dl) != 0 && dl.dli_sname != nullptr) {
    out.systemName = dl.dli_sname;
    out.start = reinterpret_cast<std::uintptr_t>(dl.dli_saddr);
  }
  backtrace_state* s = state();
  if (s != nullptr) {
    if (out.systemName.empty()) {
      SymInfo info;
      backtrace_syminfo(s, pc, onSymInfo, ignoreError, &info);
      if (info.name != nullptr) {
        out.systemName = info.name;
        out.start = info.start;
      }
    }
    PcInfo pcInfo;
    backtrace_pcinfo(s, pc, onPcInfo, ignoreError, &pcInfo);
    out.file = std::move(pcInfo.file);
    out.line = pcInfo.line;
    // With only a DWARF name, start stays 0 and no offset can be given.
    if (out.systemName.empty()) out.systemName = std::move(pcInfo.function);
  }
  // A file and line without a function name still count as not found.
  if (out.systemName.empty()) return false;
  out.name = demangle(out.systemName.c_str());
  return true;
}

}  // namespace stages::pprof
