/*
 * Merges the client settings of several sources into one ParsedSettings and checks the result. The
 * text is parsed first, because it may name the service and the service file, yet its keys are
 * written last so that they win. A failing step returns at once, and the caller's object is
 * assigned only after the final check, so a failure leaves it unchanged.
 */
#include "persistence/client_settings.h"

#include "persistence/client_defaults.h"
#include "persistence/service_file.h"
#include "persistence/tls_files.h"

namespace persistence {
namespace {

// One source's key, sorted into client keys and run-time parameters.
void apply(ParsedSettings& into, const std::string& key, const std::string& value) {
  if (isClientKey(key)) {
    // Both spellings share one entry, so a later "dbname" replaces an earlier "database".
    setKey(into.client, key == "database" ? "dbname" : key, value);
  } else {
    setKey(into.runtime, key, value);
  }
}

}  // namespace

Error resolveSettings(std::string_view text, const ClientEnvironment& environment,
                      ParsedSettings& out) {
  ParsedSettings fromText;
  if (Error e = parseSettings(text, fromText)) return e;
  ParsedSettings merged;
  merged.client = builtInDefaults();
  for (const ClientVariable& v : kClientVariables) {
    if (const std::string* value = environment.find(v.name)) {
      apply(merged, std::string(v.key), *value);
    }
  }
  // A key found in the text wins even when its value is empty, so an empty service there skips one
  // set by the environment.
  auto effective = [&](const char* key) -> const std::string* {
    const std::string* v = fromText.clientValue(key);
    return v != nullptr ? v : merged.clientValue(key);
  };
  const std::string* service = effective("service");
  if (service != nullptr && !service->empty()) {
    const std::string* file = effective("servicefile");
    KeyValues section;
    if (auto failure = readService(file != nullptr ? *file : "", *service, section)) {
      return parseError(text, "failed to read service", *failure);
    }
    for (const auto& [key, value] : section) apply(merged, key, value);
  }
  for (const auto& [key, value] : fromText.client) setKey(merged.client, key, value);
  for (const auto& [key, value] : fromText.runtime) setKey(merged.runtime, key, value);
  merged.timeZone = fromText.timeZone;
  if (Error e = checkClientValues(merged, text)) return e;
  if (auto cause = checkTlsFiles(merged))
    return parseError(text, "failed to configure TLS", *cause);
  out = std::move(merged);
  return {};
}

}  // namespace persistence
