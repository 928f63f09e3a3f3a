// The client's settings from all its sources, lowest precedence first, a later
// one overriding an earlier one key by key: the built-in defaults, the
// environment snapshot (an empty variable counts as absent), the section of
// the service file when "service" is set, the settings text. Every value is
// then checked as a setting, before any connection is tried.
#pragma once

#include <string_view>

#include "persistence/client_environment.h"
#include "persistence/error.h"
#include "persistence/settings_text.h"

namespace persistence {

// Fails with "cannot parse `<text, password masked>`: <what> (<cause>)"; what
// is "failed to read service" when the service file or section cannot be read.
// The time zone is the one the text names (it replaces one from PGTZ).
Error resolveSettings(std::string_view text, const ClientEnvironment& environment,
                      ParsedSettings& out);

}  // namespace persistence
