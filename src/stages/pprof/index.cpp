// "/": the index page, every profile with its current count, its link and a
// line on what it holds.
#include <array>

#include "http/router.h"
#include "http/threads.h"
#include "stages/pprof/profiles.h"

namespace stages::pprof {
namespace {

// count is a function, not a stored number, so each load of the page asks the profile afresh. name
// serves twice, as the link target and as the shown text.
struct Entry {
  std::string_view name;
  std::size_t (*count)();
  std::string_view description;
};

// Gives the thread count the plain std::size_t() signature that Entry::count points to.
std::size_t threadCreateTotal() {
  return http::threadCreateCount();
}

const std::array<Entry, 6> kProfiles = {{
    {"allocs", allocsCount, "sampled allocations since start, by allocating stack"},
    {"block", blockCount, "where threads waited for the service's locks, and for how long"},
    {"heap", heapCount,
     "sampled live objects, by allocating stack (gc=1 returns free memory first)"},
    {"mutex", mutexCount, "where contended locks were held, and the delay that caused"},
    {"threadcreate", threadCreateTotal, "the stacks that started each thread"},
    {"threads", threadsCount,
     "the current stack of every thread (debug=2: each thread with its name)"},
}};

// link is apart from name because it may carry a query: "profile?seconds=30" is shown as
// "profile". These rows have no count, so their first cell stays empty.
struct Other {
  std::string_view link;
  std::string_view name;
  std::string_view description;
};

const std::array<Other, 4> kOthers = {{
    {"cmdline", "cmdline", "the program's arguments, separated by NUL bytes"},
    {"profile?seconds=30", "profile", "processor time over the seconds parameter (30 by default)"},
    {"symbol", "symbol",
     "function names of program addresses (GET query or POST body, joined by \"+\")"},
    {"trace?seconds=1", "trace",
     "request handling over the seconds parameter, as Chrome trace event JSON"},
}};

}  // namespace

// The links are relative, so they depend on the page being loaded as "/debug/pprof/": without the
// last slash, "heap?debug=1" would lead to "/debug/heap". The stage redirects the bare prefix for
// this reason.
void serveIndex(const ProfileRequest&, ProfileResponse& response) {
  std::string& b = response.body;
  b = "<!DOCTYPE html>\n<html>\n<head>\n<meta "
      "charset=\"utf-8\">\n<title>Profiles</title>\n</head>\n<body>\n"
      "<h1>Profiles</h1>\n<p>Add debug=1 to a named profile for its text form.</p>\n<table>\n"
      "<tr><th>Count</th><th>Profile</th><th>Holds</th></tr>\n";
  for (const Entry& e : kProfiles) {
    std::string name(e.name);
    b += "<tr><td>" + std::to_string(e.count()) + "</td><td><a href=\"" + name + "?debug=1\">" +
         name + "</a></td><td>" + http::htmlEscape(e.description) + "</td></tr>\n";
  }
  for (const Other& o : kOthers) {
    // Only the description is escaped; name and link go in as they stand, so a new table entry
    // must not hold characters special to HTML there.
    b += "<tr><td></td><td><a href=\"" + std::string(o.link) + "\">" + std::string(o.name) +
         "</a></td><td>" + http::htmlEscape(o.description) + "</td></tr>\n";
  }
  b += "</table>\n</body>\n</html>\n";
  response.set("Content-Type", "text/html; charset=utf-8");
}

}  // namespace stages::pprof
