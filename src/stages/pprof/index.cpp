// "/": the index page, every listed profile of the table with its count (the
// named ones), its link and a line on what it holds.
#include <string>

#include "http/router.h"
#include "stages/pprof/profiles.h"

namespace stages::pprof {
namespace {

std::string row(const Profile& profile) {
  std::string name(profile.path.substr(1));
  std::string link = profile.linkQuery.empty() ? name : name + "?" + std::string(profile.linkQuery);
  std::string count = profile.count != nullptr ? std::to_string(profile.count()) : "";
  return "<tr><td>" + count + "</td><td><a href=\"" + link + "\">" + name + "</a></td><td>" +
         http::htmlEscape(profile.description) + "</td></tr>\n";
}

}  // namespace

void serveIndex(const ProfileRequest&, ProfileResponse& response) {
  std::string& b = response.body;
  b = "<!DOCTYPE html>\n<html>\n<head>\n<meta "
      "charset=\"utf-8\">\n<title>Profiles</title>\n</head>\n<body>\n"
      "<h1>Profiles</h1>\n<p>Add debug=1 to a named profile for its text form.</p>\n<table>\n"
      "<tr><th>Count</th><th>Profile</th><th>Holds</th></tr>\n";
  for (const Profile& profile : kProfiles) {
    if (!profile.description.empty()) b += row(profile);
  }
  b += "</table>\n</body>\n</html>\n";
  response.set("Content-Type", "text/html; charset=utf-8");
}

}  // namespace stages::pprof
