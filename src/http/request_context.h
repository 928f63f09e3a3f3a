// The per-request object: the request as read (views into the connection's
// buffers, valid until the response is written), the response being built, the
// per-request `locals`, and the request's position in the route table it was
// made for. A context always belongs to one route table (and its error
// handler), which must outlive it; the position is the router's alone.
// Contexts are pooled by the server and reused across requests: reset() keeps
// every buffer's storage.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/errors.h"
#include "http/headers.h"
#include "http/json.h"
#include "http/peer_watch.h"
#include "http/response.h"
#include "http/task.h"

namespace http {

class App;
class Router;
class RequestContext;

// Turns an error result into the answer; what the application and the access
// log call (see defaultErrorHandler in app.h).
using ErrorHandler = std::function<Error(RequestContext&, const Error&)>;

struct RequestHeader {
  std::string_view name;  // canonical form
  std::string_view value;
};

// The request as the parser leaves it.
struct Request {
  std::string_view method;
  std::string_view target;  // as received: path, query and fragment
  std::string_view path;    // the target without query and fragment
  std::string_view query;   // after "?", without the fragment
  int minorVersion = 1;     // HTTP/1.x
  std::vector<RequestHeader> headers;
  std::string_view body;

  void clear() {
    method = target = path = query = body = {};
    minorVersion = 1;
    headers.clear();
  }
  std::string_view header(std::string_view name) const;
};

constexpr std::size_t kMaxRouteParams = 30;

class RequestContext {
 public:
  // A context for the application's route table and error handler.
  explicit RequestContext(const App& app);
  RequestContext(const Router& router, const ErrorHandler& errorHandler)
      : router_(router), errorHandler_(errorHandler) {}
  // Both are kept by reference: temporaries would leave them dangling.
  explicit RequestContext(const App&&) = delete;
  RequestContext(const Router&&, const ErrorHandler&) = delete;
  RequestContext(const Router&, const ErrorHandler&&) = delete;
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // --- request ---
  std::string_view method() const { return request_.method; }
  std::string_view path() const { return request_.path; }
  std::string_view query() const { return request_.query; }
  std::string_view target() const { return request_.target; }
  std::string_view header(std::string_view name) const { return request_.header(name); }
  const Request& request() const { return request_; }
  Request& request() { return request_; }
  std::string_view requestBody() const { return request_.body; }
  // The client's IP address as text; "0.0.0.0" when the connection has none.
  std::string_view remoteIp() const { return remoteIp_.empty() ? "0.0.0.0" : std::string_view(remoteIp_); }
  void setRemoteIp(std::string_view ip) { remoteIp_.assign(ip); }
  // True once the client has gone away (see peer_watch.h); false where the
  // server gave no watch (in-memory connections).
  bool clientGone() const { return peer_ != nullptr && peer_->gone(); }
  // Set by the server for a connection's turn; kept across reset().
  void setPeerWatch(const PeerWatch* peer) { peer_ = peer; }

  // Route parameter by name (case-insensitive); empty when absent.
  std::string_view param(std::string_view name) const;
  // The parameter as a signed 64-bit decimal; "failed to convert: ..." otherwise.
  Error paramInt(std::string_view name, std::int64_t& out) const;

  // --- response ---
  int status() const { return status_; }
  void setStatus(int code) { status_ = code; }
  ResponseHeaders& responseHeaders() { return responseHeaders_; }
  const ResponseHeaders& responseHeaders() const { return responseHeaders_; }
  void set(std::string_view name, std::string_view value) { responseHeaders_.set(name, value); }
  void append(std::string_view name, std::initializer_list<std::string_view> values) {
    responseHeaders_.append(name, values);
  }
  std::string_view responseHeader(std::string_view name) const { return responseHeaders_.get(name); }
  std::string& body() { return body_; }
  const std::string& responseBody() const { return body_; }
  // Sets the status; an empty body becomes the status's reason phrase.
  void sendStatus(int code);
  void sendText(std::string_view text);
  // Encodes value with toJson(JsonWriter&, const T&) and answers it as application/json.
  template <class T>
  Error json(const T& value) {
    jsonScratch_.clear();
    JsonWriter writer(jsonScratch_);
    toJson(writer, value);
    body_.swap(jsonScratch_);
    responseHeaders_.set("Content-Type", "application/json");
    return {};
  }
  // A body produced as the client takes it (response.h), in place of body();
  // nullptr drops one set earlier.
  void streamBody(std::unique_ptr<BodyStream> stream) { stream_ = std::move(stream); }
  BodyStream* bodyStream() const { return stream_.get(); }
  std::unique_ptr<BodyStream> takeBodyStream() { return std::move(stream_); }
  // Answers bytes that json() encoded earlier, for values that do not change.
  Error jsonEncoded(std::string_view encoded) {
    body_.assign(encoded);
    responseHeaders_.set("Content-Type", "application/json");
    return {};
  }

  // --- per-request values ---
  void setLocal(std::string_view key, std::string_view value);
  std::string_view local(std::string_view key) const;

  // --- chain ---
  // Runs the request from the start of its route table: the first matching
  // entry, or the routing layer's error. What the server does with each request.
  Task run();
  // Runs the next handler of the current entry, or continues the route search.
  Task next();
  // The error handler of the application this context belongs to.
  const ErrorHandler& errorHandler() const { return errorHandler_; }

  // --- used by the server ---
  void reset();
  // Gives back body storage above kKeptBufferBytes (after a large answer is written).
  void releaseLargeBuffers();

 private:
  // The router alone moves the cursor and fills the parameters.
  friend class Router;
  struct Position {
    static constexpr int kMethodUnknown = -2;
    int method = kMethodUnknown;  // the method's index in the route table, once looked up
    long entry = -1;
    std::size_t handler = 0;
    bool routeMatched = false;
  };

  const Router& router_;
  const ErrorHandler& errorHandler_;
  const PeerWatch* peer_ = nullptr;
  Request request_;
  std::string remoteIp_;
  std::string matchPath_;
  std::array<std::pair<std::string_view, std::string_view>, kMaxRouteParams> params_{};
  std::size_t paramCount_ = 0;
  Position position_;
  int status_ = 200;
  ResponseHeaders responseHeaders_;
  std::string body_;
  std::unique_ptr<BodyStream> stream_;
  std::string jsonScratch_;
  std::vector<std::pair<std::string, std::string>> locals_;
  std::size_t localCount_ = 0;
  ReusableHttpError routingError_;  // the router's 404 and 405
};

}  // namespace http
