// Shell commands for whole-process tests: run one, get its exit status and its
// standard output and error together.
#pragma once

#include <string>

namespace testing_support {

struct ShellResult {
  int status = -1;  // the exit status; -1 when it could not run or was signalled
  std::string output;
};

ShellResult runShell(const std::string& command);

// The text as one shell word, for paths a test made itself.
std::string shellQuote(const std::string& text);

// True when the program can be found on PATH.
bool haveProgram(const std::string& name);

}  // namespace testing_support
