// The entry point of the start-up database module (see persistence/startup.h);
// built into that module alone.
#include "persistence/startup.h"

extern "C" __attribute__((visibility("default"))) bool anspDatabaseStartup(
    const persistence::StartupSteps* steps, std::string* openError) {
  return persistence::runStartupSteps(*steps, *openError);
}

// The type the loader expects.
static_assert(std::is_same_v<decltype(&anspDatabaseStartup), persistence::StartupEntry>);
