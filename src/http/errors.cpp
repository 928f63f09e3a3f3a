/*
 * Builds the values behind Error and turns caught exceptions into them. Each maker allocates a
 * shared value, and wrapping keeps the cause inside the new value, so text and find() go from the
 * outermost error inwards. ReusableHttpError differs: it refills its own value as long as it is
 * the sole owner.
 */
#include "http/errors.h"

#include <atomic>

#include "http/status.h"

namespace http {
namespace {

class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }
  void appendText(std::string& out) const override { out.append(text_); }

 private:
  std::string text_;
};

class WrappedError final : public ErrorValue {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_ + ": " + cause_.text(); }
  void appendText(std::string& out) const override {
    out.append(text_).append(": ");
    cause_.appendText(out);
  }
  // Points to the value cause_ owns, so it stays valid as long as this error lives; null when an
  // empty Error was wrapped.
  const ErrorValue* cause() const override { return cause_.get(); }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

void ReusableHttpError::prepare(int code) {
  // makeFilled() hands out errors that share value_, so a count above 1 means an earlier one is
  // still held and must keep its text.
  if (value_ && value_.use_count() == 1) {
#ifndef __SANITIZE_THREAD__
    // Pairs with the release of the last other holder, so its reads of the
    // message happen before the refill. (The thread sanitizer does not model
    // fences; GCC refuses them under it.)
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    value_->message_.clear();
  } else {
    value_ = std::make_shared<HttpError>(code, std::string());
  }
  value_->code_ = code;
}

Error makeError(std::string text) { return makeErrorOf<TextError>(std::move(text)); }

Error wrapError(std::string text, Error cause) {
  return makeErrorOf<WrappedError>(std::move(text), std::move(cause));
}

Error httpError(int code) { return httpError(code, std::string(statusText(code))); }

Error httpError(int code, std::string message) {
  return makeErrorOf<HttpError>(code, std::move(message));
}

// Catch clauses do no numeric conversions, so each integer type needs its own; a thrown short or
// float ends as "unknown panic". The pointer must not be null, as std::rethrow_exception requires.
Error panicToError(std::exception_ptr panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const Error& e) {
    // An empty Error would read as success, so it is replaced.
    return e ? e : makeError("panic with an empty error");
  } catch (const HttpError& e) {
    return httpError(e.code(), e.message());
  } catch (const std::exception& e) {
    return makeError(e.what());
  } catch (const std::string& s) {
    return makeError(s);
  } catch (const char* s) {
    // A std::string cannot be built from a null pointer.
    return makeError(s ? s : "");
  } catch (bool b) {
    return makeError(b ? "true" : "false");
  } catch (int v) {
    return makeError(std::to_string(v));
  } catch (long v) {
    return makeError(std::to_string(v));
  } catch (long long v) {
    return makeError(std::to_string(v));
  } catch (unsigned v) {
    return makeError(std::to_string(v));
  } catch (unsigned long v) {
    return makeError(std::to_string(v));
  } catch (unsigned long long v) {
    return makeError(std::to_string(v));
  } catch (double v) {
    return makeError(std::to_string(v));
  } catch (...) {
    return makeError("unknown panic");
  }
}

}  // namespace http
