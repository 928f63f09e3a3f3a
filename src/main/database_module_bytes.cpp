#include "main/database_module_bytes.h"

// The module file, copied in by the assembler; the build rebuilds this object
// when the module changes (OBJECT_DEPENDS in CMakeLists.txt).
asm(R"(.section .rodata.ansp_database_module,"a"
.balign 64
.globl ansp_database_module_begin
.hidden ansp_database_module_begin
ansp_database_module_begin:
.incbin ")" ANSP_DATABASE_MODULE R"("
.globl ansp_database_module_end
.hidden ansp_database_module_end
ansp_database_module_end:
.previous
)");

extern "C" const unsigned char ansp_database_module_begin[];
extern "C" const unsigned char ansp_database_module_end[];

namespace main_ {

std::span<const unsigned char> databaseModuleBytes() {
  return {ansp_database_module_begin, ansp_database_module_end};
}

}  // namespace main_
