// "/cmdline": the program's arguments joined by NUL bytes.
#include <fstream>
#include <iterator>

#include "stages/pprof/profiles.h"

namespace stages::pprof {

void serveCmdline(const ProfileRequest&, ProfileResponse& response) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel ends every argument with NUL; between them is what we answer.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(args);
}

}  // namespace stages::pprof
