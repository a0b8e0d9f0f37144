// Does the appliance boot after a run in the virtual appliance, and which system: for a patch
// whose "zImage" is a kernel (orva-patch gen --bootable), the boot partition's own "zImage" and
// "rd.gz" as an unrepaired read finds them (a boot loader repairs nothing) are booted in a
// machine of their own, and the marker its init prints says "old" (the installed system's, see
// InstalledBootToken) or "new" (the patch's own images booted), else "neither".
//
// With the crash states: every flush-point state of the boot partition booted the same way
// (never "neither"), the other classes where their kernel and RAM disk are a pair already booted
// or within a small sample. (The guest kernel's read of the flush states is the crash states'
// check, crash_table.h.)
#pragma once

#include <stddef.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/vm/boot_check.h"
#include "sandbox/vm/vm_appliance.h"

struct json_object;

namespace simulate {

// The token the simulated installed system's init prints, for the patch's build `build`.
std::string InstalledBootToken(int build);

// True when the patch directory's "zImage" is a kernel a boot loader takes.
bool BootablePatch(const std::string &patch_dir);

struct BootStateVerdict {
    std::string kind;   // "flush", "prefix", "dropped", "subset"
    std::string state;  // as the log describes it
    std::string boots;  // "old", "new", "neither"; "" when not booted (sampled out)
    std::string why;    // for "neither": what the machine did
    bool failure = false;
};

struct BootClassRow {
    std::string kind;
    size_t total = 0, old_set = 0, new_set = 0, neither = 0, unbooted = 0;
};

struct BootStateReport {
    std::string old_token, new_token;  // "" when that system did not boot
    std::string installed_why, patch_why;
    std::string after;                 // "old", "new", "neither": the partition the run left
    std::string after_why;
    int run_status = 0;                // the update's exit status (0: "new" expected)
    bool states = false;               // the crash states were booted
    std::vector<BootClassRow> rows;
    std::vector<BootStateVerdict> verdicts;
    size_t machines = 0;               // machines booted from a partition's files
    double seconds = 0;                // the whole check
    std::vector<std::string> failures;
    bool Sound() const { return failures.empty(); }
};

// Boots what the run left on the boot partition and, with crash_states, its states (see above).
// patch_dir: the patch the run installed. Throws std::runtime_error when an image or a log cannot
// be read or a machine cannot start.
BootStateReport CheckBootStates(const sandbox::vm::VmRunResult &run, const sandbox::vm::Kernel &kernel,
                                const std::string &patch_dir, int run_status, bool crash_states,
                                size_t subsets, uint64_t seed, const std::string &work);

std::string BootStateText(const BootStateReport &report);
// The report as the JSON object "boot_check".
json_object *BootStateJson(const BootStateReport &report);

}  // namespace simulate
