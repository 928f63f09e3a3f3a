// Start-up's database module (database_module.cpp with the persistence layer and
// libpq's libraries as its dependencies), carried inside the binary as the bytes
// of its stripped file, so that the binary is one file and still never maps
// libpq itself: only the short-lived start-up child loads the module from them.
#pragma once

#include <span>

namespace main_ {

std::span<const unsigned char> databaseModuleBytes();

}  // namespace main_
