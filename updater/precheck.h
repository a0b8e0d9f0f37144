// The upgrade precheck of the -p mode: before the user confirms an update, it looks for
// conditions that forbid it and for consequences the user must read first, and leaves its
// findings in the customized reason file for the user interface's dialog.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_CUSTOMIZED_REASON_FILE "/tmp/customized_reason"

enum {
    // The precheck's result when it has something to show or cannot run.
    UPDT_PRECHECK_REPORT = 62,
};

// Runs the precheck for the patch beside ProgramPath in the user's Language. 0 when there is
// nothing to report (or on the passive node of a running high-availability cluster, where the
// reason file is left as it was); UPDT_PRECHECK_REPORT otherwise.
[[nodiscard]] int CheckPackageSizeFullVolume(void);

#ifdef __cplusplus
}
#endif
