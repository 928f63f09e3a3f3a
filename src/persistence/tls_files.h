// The TLS files of the settings, loaded once before any connection so that a
// file that cannot be used is a setting that cannot be read, not a TLS attempt
// that fails (which "prefer" would pass over to a plain connection).
#pragma once

#include <optional>
#include <string>

#include "persistence/settings_text.h"

namespace persistence {

// The reason sslrootcert, or sslcert with sslkey (decrypted with sslpassword
// when it is encrypted), cannot be loaded; nothing when they can, when they
// are not set, or with sslmode "disable".
std::optional<std::string> checkTlsFiles(const ParsedSettings& settings);

}  // namespace persistence
