// Pieces of the hooks behind the public entry points, for tests and fuzz targets.
#pragma once

#include <stdint.h>

#include "updater/hooks/updater_hook.h"

namespace orva_hooks {

// Runs the table as RunVersionHooks does with the given kind and installed build.
[[nodiscard]] int RunHookTable(const HookEntry *table, int kind, uint32_t build);

// The installed build number as RunVersionHooks reads it (0 when unreadable).
[[nodiscard]] uint32_t ReadBuildNumber(const char *version_file);

// Whether a remote web-API answer is an object whose member "success" is the boolean true.
[[nodiscard]] bool ResponseConfirms(const char *text);

// The boolean data.enable_spectre_meltdown_mitigation of the local web-API answer; false when
// the answer has no such boolean (*enabled then unchanged).
[[nodiscard]] bool ParseKptiSetting(const char *text, bool *enabled);

}  // namespace orva_hooks
