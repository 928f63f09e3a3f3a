// In-process symbol lookup for profile addresses: dladdr first (the dynamic
// symbol table, complete for our code since the binary is linked with
// -rdynamic), then the ELF symbol table and DWARF data of the loaded objects
// through libbacktrace, names demangled. Thread-safe; the libbacktrace state is
// created on first use and lives for the process.
#pragma once

#include <cstdint>
#include <string>

namespace stages::pprof {

struct Symbol {
  std::string name;        // demangled
  std::string systemName;  // as in the symbol table
  std::string file;        // source file, when DWARF data has it
  int line = 0;
  std::uintptr_t start = 0;  // the function's first address; 0 when unknown
};

// Looks up the function holding pc (an exact code address: pass a return
// address minus one). False when no object or symbol holds it.
bool symbolize(std::uintptr_t pc, Symbol& out);

// "name" demangled; the input itself when it is not a mangled C++ name.
std::string demangle(const char* name);

// Forces the libbacktrace state to be built now (it reads debug data).
void warmUpSymbolizer();

// Reads the objects' debug data now, once; later calls return at once. The
// first look-up does this while it holds the loader's lock, which every stack
// capture needs too, so that a thread dump calls this before it signals any
// thread: else each signalled thread waits in its handler for the reading.
void loadDebugData();

}  // namespace stages::pprof
