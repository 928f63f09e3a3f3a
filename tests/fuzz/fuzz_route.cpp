// Route matching and the <int> constraint over arbitrary paths and methods,
// against a table of the service's shape plus one route whose pattern comes
// from the input. Checked against plain models: the <int> rule (sign, digits,
// signed 64-bit range), case-insensitive matching without trailing slashes,
// parameter values cut from the raw path, and the escaping of the 404 text.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "http/app.h"
#include "http/request_context.h"
#include "http/router.h"

namespace {

// Shape is checked before range: one optional sign, then one or more digits. strtoll alone would
// be too lax, since it skips leading blanks. So "+" fails on the empty rest, and
// "9223372036854775808" passes the digit check but fails with ERANGE.
bool modelInt(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  std::string text(v);
  // strtoll leaves errno alone on success, so an old value would look like an overflow here.
  errno = 0;
  char* end = nullptr;
  std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end == text.c_str() + text.size();
}

// Lower-cases ASCII letters and cuts trailing slashes, so "/V1/All//" gives "/v1/all". A lone "/"
// stays, while "//" becomes empty. Characters keep their positions, so an offset into the result
// also fits the raw path.
std::string modelMatchPath(std::string_view raw) {
  std::string s(raw);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (s.size() > 1) {
    std::size_t last = s.find_last_not_of('/');
    s.resize(last == std::string::npos ? 0 : last + 1);
  }
  return s;
}

// Works in one pass and doesn't look at its own output again, so "&amp;lt;" gives "&lt;" and not
// "<". Each branch adds the reference's length less one, because the loop's ++i takes the last
// character.
std::string htmlUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto starts = [&](std::string_view ref) { return s.substr(i, ref.size()) == ref; };
    if (starts("&amp;"))
      out.push_back('&'), i += 4;
    else if (starts("&#39;"))
      out.push_back('\''), i += 4;
    else if (starts("&lt;"))
      out.push_back('<'), i += 3;
    else if (starts("&gt;"))
      out.push_back('>'), i += 3;
    else if (starts("&#34;"))
      out.push_back('"'), i += 4;
    else
      out.push_back(s[i]);
  }
  return out;
}

// The handlers fill this by reference during dispatch; an empty route afterwards means that none
// of them set it.
struct Seen {
  std::string route;
  std::string id;
  bool intOk = false;
  std::int64_t value = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in(data, size);
  std::string pattern = in.text(40);
  std::uint8_t m = in.byte();
  // Bytes 0 to 239 pick a known method (10 gives index 1); 240 to 255 take the name from the
  // input, so unknown methods come up too.
  std::string method = m < 240 ? std::string(http::kKnownMethods[m % 9]) : in.text(8);
  std::string path = std::string(in.rest());

  if (http::isInt64(path) != modelInt(path)) std::abort();

  Seen seen;
  http::App app;
  app.use([](http::RequestContext& ctx) { return ctx.next(); });
  // Returns without calling next(), so the chain ends here and no later route can overwrite
  // seen.route.
  app.use("/dbg/monitor", [&seen](http::RequestContext&) -> http::Error {
    seen.route = "monitor";
    return {};
  });
  http::Group group = app.group("/v1/ansprechpartner");
  group.get("/all", [&seen](http::RequestContext&) -> http::Error {
    seen.route = "all";
    return {};
  });
  group.get("/:id<int>", [&seen](http::RequestContext& ctx) -> http::Error {
    seen.route = "id";
    seen.id = std::string(ctx.param("id"));
    // The pattern says "id" and the lookup "ID", so parameter names must match whatever their
    // case.
    seen.intOk = !ctx.paramInt("ID", seen.value);
    return {};
  });
  group.put("/:id<int>", [&seen](http::RequestContext&) -> http::Error {
    seen.route = "put";
    return {};
  });
  // Registered under PATCH, so a pattern from the input can't take the GET and HEAD paths
  // predicted below.
  app.add("PATCH", pattern, [&seen](http::RequestContext&) -> http::Error {
    seen.route = "fuzzed";
    return {};
  });

  http::RequestContext ctx(app);
  ctx.request().method = method;
  ctx.request().target = path;
  ctx.request().path = path;
  app.dispatch(ctx);

  std::string match = modelMatchPath(path);
  bool known = http::methodIndex(method) >= 0;
  if (!known) {
    if (ctx.status() != 400 || !seen.route.empty()) std::abort();
    return 0;
  }
  // A plain prefix test: "/dbg/monitorx" must reach this handler as well.
  if (match.starts_with("/dbg/monitor")) {
    if (seen.route != "monitor") std::abort();
    return 0;
  }
  bool getLike = method == "GET" || method == "HEAD";
  constexpr std::string_view kPrefix = "/v1/ansprechpartner/";
  std::string_view tail = std::string_view(match).substr(0, kPrefix.size()) == kPrefix
                              ? std::string_view(match).substr(kPrefix.size())
                              : std::string_view();
  // The tail must be a single segment; "12/3" is no id path.
  bool idPath = !tail.empty() && tail.find('/') == std::string_view::npos && modelInt(tail);
  if (getLike && match == "/v1/ansprechpartner/all") {
    if (seen.route != "all") std::abort();
  } else if (getLike && idPath) {
    // The value comes from the raw path, at the same place, in the client's case.
    if (seen.route != "id" || seen.id != path.substr(kPrefix.size(), seen.id.size()) || !seen.intOk)
      std::abort();
    if (seen.value != std::strtoll(seen.id.c_str(), nullptr, 10)) std::abort();
  } else if (seen.route == "id" || seen.route == "all") {
    // Neither GET handler may run for another method, a non-number or a number out of range.
    std::abort();
  }
  if (seen.route.empty()) {
    if (ctx.status() != 404 && ctx.status() != 405) std::abort();
    if (ctx.status() == 404) {
      std::string expect = "Cannot " + method + " ";
      const std::string& body = ctx.responseBody();
      if (body.compare(0, expect.size(), expect) != 0) std::abort();
      std::string_view escaped = std::string_view(body).substr(expect.size());
      if (escaped.find_first_of("<>\"'") != std::string_view::npos) std::abort();
      // Compared with the raw path, so the text must keep the client's case and slashes. This also
      // catches a bare "&" that the search above lets through.
      if (htmlUnescape(escaped) != path) std::abort();
    }
    if (ctx.status() == 405 && ctx.responseHeader("Allow").empty()) std::abort();
  }
  return 0;
}
