/*
 * Hands a hand-built request straight to an application's dispatch and copies the outcome into
 * plain strings. runChain fills the request inside a context, dispatches it, then reads status,
 * headers, body and one local back from that same context. Separately, the capture class swaps the
 * stdout descriptor for a temporary file, and finish() swaps it back and returns the text, which
 * the split helpers can take apart.
 */
#include "support/chain_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "http/headers.h"

namespace testing_support {

std::string ChainResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The comparison is exact, so name must be in canonical case. A missing header and an empty
    // one both give an empty string; has() tells them apart.
    if (n == name) return v;
  }
  return {};
}

bool ChainResponse::has(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.first == name) return true;
  }
  return false;
}

ChainResponse runChain(const http::App& app, const ChainRequest& request) {
  // Declared before ctx, so these strings outlive the request headers built from them.
  std::vector<std::pair<std::string, std::string>> owned;
  for (const auto& [name, value] : request.headers)
    owned.emplace_back(http::canonicalName(name), value);
  http::RequestContext ctx(app);
  http::Request& r = ctx.request();
  r.method = request.method;
  r.target = request.target;
  std::string_view target = r.target;
  // For "/a?b=1#c" the path is "/a" and the query "b=1"; for "/a#x?y" the '#' comes first, so no
  // query is set.
  std::size_t cut = target.find_first_of("?#");
  r.path = target.substr(0, cut);
  if (cut != std::string_view::npos && target[cut] == '?') {
    std::string_view q = target.substr(cut + 1);
    r.query = q.substr(0, q.find('#'));
  }
  for (const auto& [name, value] : owned) r.headers.push_back({name, value});
  ctx.setRemoteIp(request.remoteIp);
  app.dispatch(ctx);
  ChainResponse out;
  out.status = ctx.status();
  for (const http::Header& h : ctx.responseHeaders()) out.headers.emplace_back(h.name, h.value);
  out.body = ctx.responseBody();
  out.requestIdLocal = std::string(ctx.local("requestid"));
  return out;
}

StdoutCapture::StdoutCapture() {
  // Text buffered earlier must still reach the real standard output.
  std::fflush(stdout);
  char path[] = "/tmp/ansp-stdout-XXXXXX";
  file_ = mkstemp(path);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(path);
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  finish();
}

std::string StdoutCapture::finish() {
  if (saved_ < 0) return {};
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t offset = 0;
  // pread takes its own offset, because the shared file position stands at the end of what was
  // written.
  while ((n = pread(file_, buf, sizeof buf, offset)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  close(file_);
  file_ = -1;
  return text;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // A final line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> splitFields(const std::string& text, std::string_view separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    // At the last field end is npos and substr stops at the end of text, so "a|b|" gives "a", "b"
    // and "", and an empty text gives one empty field.
    fields.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return fields;
    start = end + separator.size();
  }
}

}  // namespace testing_support
