// The table runner behind RunVersionHooks, for tests that bring their own tables.
#pragma once

#include <stdint.h>

#include "updater/hooks/updater_hook.h"

namespace orva_hooks {

inline constexpr char kVersionFile[] = "/etc.defaults/VERSION";

// Runs the table as RunVersionHooks does with the given kind and installed build.
[[nodiscard]] int RunHookTable(const HookEntry *table, int kind, uint32_t build);

// The installed build number as RunVersionHooks reads it (0 when unreadable).
[[nodiscard]] uint32_t ReadBuildNumber(const char *version_file);

}  // namespace orva_hooks
