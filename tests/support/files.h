// Whole files read and written by tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testing_support {

inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeWholeFile(const std::filesystem::path& path, const std::string& text) {
  // Replaces existing content; the temporary stream closes at the end of the statement, so the
  // text can be read back at once.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace testing_support
