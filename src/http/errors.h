// Error values: the channel through which failure travels up the chain.
// An empty `Error` is success. Errors are immutable and cheap to copy; a wrapped
// error reads as its fixed text, ": " and its cause's text. A C++ exception is a
// panic and is turned into an Error only where a panic is recovered.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace http {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string text() const = 0;
  // Appends text() to out; the error types of this file do it without a copy.
  virtual void appendText(std::string& out) const { out.append(text()); }
  // The error this one wraps, if any.
  virtual const ErrorValue* cause() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  std::string text() const { return value_ ? value_->text() : std::string(); }
  // Appends text() to out, without the temporary text() makes.
  void appendText(std::string& out) const {
    if (value_) value_->appendText(out);
  }
  const ErrorValue* get() const { return value_.get(); }
  const std::shared_ptr<const ErrorValue>& shared() const { return value_; }

  // The first error of type T in this error's chain (itself, then each cause).
  template <class T>
  const T* find() const {
    for (const ErrorValue* e = value_.get(); e != nullptr; e = e->cause()) {
      if (auto* hit = dynamic_cast<const T*>(e)) return hit;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// An error that carries an HTTP status code and a message (its text).
class HttpError final : public ErrorValue {
 public:
  HttpError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  std::string text() const override { return message_; }
  void appendText(std::string& out) const override { out.append(message_); }

 private:
  friend class ReusableHttpError;
  int code_;
  std::string message_;
};

// Makes HttpErrors for answers given on every request (the router's 404 and
// 405) without allocating once one of that text length was made: the error is
// refilled only while nothing but this holder refers to it, so no other holder
// of an Error ever sees it change. One thread at a time, like the context it
// lives in.
class ReusableHttpError {
 public:
  // An HttpError of code whose message fill(std::string&) appends.
  template <class Fill>
  Error makeFilled(int code, Fill&& fill) {
    prepare(code);
    fill(value_->message_);
    return Error(value_);
  }
  Error make(int code, std::string_view message) {
    return makeFilled(code, [message](std::string& out) { out.append(message); });
  }

 private:
  // value_ uniquely held with an empty message and the code, a fresh one if shared.
  void prepare(int code);
  std::shared_ptr<HttpError> value_;
};

template <class T, class... Args>
Error makeErrorOf(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A plain error with a text.
Error makeError(std::string text);
// "text: <cause's text>", with the cause kept for find().
Error wrapError(std::string text, Error cause);
// An HttpError; without a message the status's reason phrase is used.
Error httpError(int code);
Error httpError(int code, std::string message);

// The error a panic value stands for: a thrown Error is itself; a thrown HttpError
// keeps its status; a std::exception gives its what(); integers print in decimal;
// texts as they are.
Error panicToError(std::exception_ptr panic);

}  // namespace http
