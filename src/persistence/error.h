// The persistence layer's error value: a text, and the SQLSTATE code when the
// server reported the failure. An empty Error is success.
#pragma once

#include <string>

namespace persistence {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::string sqlstate = {})
      : failed_(true), text_(std::move(text)), sqlstate_(std::move(sqlstate)) {}

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  bool failed_ = false;
  std::string text_;
  std::string sqlstate_;
};

}  // namespace persistence
