// A structured text logger: one record per line, key=value pairs, written to a
// stream. The service creates one with empty options and hands it to the routes.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <mutex>

#include "http/profiled_mutex.h"
#include <string>
#include <string_view>
#include <utility>

namespace http {

class Logger {
 public:
  explicit Logger(std::FILE* out) : out_(out) {}

  // Writes `time=... level=... msg=... key=value ...` as one line.
  void log(std::string_view level, std::string_view message,
           std::initializer_list<std::pair<std::string_view, std::string_view>> attributes = {});

 private:
  std::FILE* out_;
  Mutex mutex_;  // one record at a time
};

}  // namespace http
