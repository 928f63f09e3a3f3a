/*
 * Answers lookups in the request, builds the response and keeps values for the handlers of one
 * request at a time. run() prepares the path to match and hands over to the router, and next()
 * goes on from the router's own cursor. reset() then readies the context for another request.
 */
#include "http/request_context.h"

#include <charconv>

#include "http/app.h"
#include "http/limits.h"
#include "http/memory_release.h"
#include "http/router.h"
#include "http/status.h"

namespace http {

RequestContext::RequestContext(const App& app) : RequestContext(app.router(), app.errorHandler()) {}

std::string_view Request::header(std::string_view name) const {
  for (const RequestHeader& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

std::string_view RequestContext::param(std::string_view name) const {
  for (std::size_t i = 0; i < paramCount_; ++i) {
    if (equalsIgnoreCase(params_[i].first, name)) return params_[i].second;
  }
  return {};
}

Error RequestContext::paramInt(std::string_view name, std::int64_t& out) const {
  std::string_view text = param(name);
  std::string_view digits = text;
  // from_chars takes a leading "-" but no "+", so one "+" is removed by hand. "+5" gives 5, while
  // "+-5" is emptied here and fails below instead of giving -5.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') digits = {};
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The whole text must be used up. "12x" is refused after from_chars has stored 12, so out counts
  // only when no error is returned.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return makeError("failed to convert: parsing \"" + std::string(text) + "\": " + why);
  }
  return {};
}

void RequestContext::sendStatus(int code) {
  status_ = code;
  if (body_.empty()) body_.assign(statusText(code));
}

// Out of line: inlined into callers, GCC 12 sees a false overlap in the copy (-Wrestrict).
void RequestContext::sendText(std::string_view text) { body_.assign(text); }

void RequestContext::setLocal(std::string_view key, std::string_view value) {
  for (std::size_t i = 0; i < localCount_; ++i) {
    if (locals_[i].first == key) {
      locals_[i].second.assign(value);
      return;
    }
  }
  // Slots past localCount_ are left from earlier requests and assign() can reuse their strings'
  // storage; the vector grows only when none is left.
  if (localCount_ == locals_.size()) locals_.emplace_back();
  locals_[localCount_].first.assign(key);
  locals_[localCount_].second.assign(value);
  ++localCount_;
}

std::string_view RequestContext::local(std::string_view key) const {
  for (std::size_t i = 0; i < localCount_; ++i) {
    if (locals_[i].first == key) return locals_[i].second;
  }
  return {};
}

Task RequestContext::run() {
  matchingPath(request_.path, matchPath_);
  return router_.next(*this);
}

Task RequestContext::next() { return router_.next(*this); }

// A pooled context does not keep a large answer's storage for the next one.
void RequestContext::releaseLargeBuffers() {
  for (std::string* s : {&body_, &jsonScratch_}) {
    if (s->capacity() > kKeptBufferBytes) {
      // Swapping with an empty string gives the storage back, which clear() need not do.
      std::string().swap(*s);
      noteLargeRelease();
    }
  }
}

void RequestContext::reset() {
  request_.clear();
  remoteIp_.clear();
  matchPath_.clear();
  paramCount_ = 0;
  position_ = Position{};
  status_ = 200;
  responseHeaders_.clear();
  body_.clear();
  stream_.reset();
  releaseLargeBuffers();
  localCount_ = 0;
}

}  // namespace http
