// Pieces of the hooks behind the public entry points, for tests and fuzz targets.
#pragma once

#include <stdint.h>
#include <stdio.h>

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

// The cluster tool's answers as the peer-handler hooks read them, each from the tool's output:
// its health word (at most 63 characters), the peer's name (the first word, at most 1023) and
// the peer's address (the first line as printed, its line end included). False when the answer
// is missing.
[[nodiscard]] bool ReadHaStatus(FILE *answer, char (&status)[64]);
[[nodiscard]] bool ReadRemoteName(FILE *answer, char (&name)[1024]);
[[nodiscard]] bool ReadRemoteAddress(FILE *answer, char (&address)[1024]);

}  // namespace orva_hooks
