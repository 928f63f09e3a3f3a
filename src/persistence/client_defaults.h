// The client's built-in defaults, the lowest of its sources, in one place: the
// service's own settings (main) take the port and TLS mode from here too.
#pragma once

#include <string>
#include <string_view>

#include "persistence/settings_text.h"

namespace persistence {

inline constexpr std::string_view kDefaultPort = "5432";
inline constexpr std::string_view kDefaultSslmode = "prefer";
inline constexpr std::string_view kDefaultTargetSessionAttrs = "any";

// Given to libpq for a file key that is to stay unused: a path that cannot
// exist (its parent is no directory), which libpq takes for "no such file"
// instead of looking for a default file of its own.
inline constexpr std::string_view kNoFile = "/dev/null/none";

// host: the first of /var/run/postgresql, /private/tmp, /tmp that exists, else
// localhost; port; user: the operating-system user; passfile and servicefile
// in that user's home directory; sslcert and sslkey from ~/.postgresql when
// both exist, sslrootcert when it exists; target_session_attrs.
KeyValues builtInDefaults();

}  // namespace persistence
