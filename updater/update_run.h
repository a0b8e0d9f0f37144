// The default update run and its staging stage.
#pragma once

#include "base/version.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the default run (the exit status; the progress record carries them negated).
enum {
    UPDT_RESULT_OPEN_CWD = 1,
    UPDT_RESULT_RETURN_CWD = 2,
    UPDT_RESULT_CHDIR = 3,
    UPDT_RESULT_MODEL = 12,
    UPDT_RESULT_BACKUP = 15,
    UPDT_RESULT_INSTALL = 16,
    UPDT_RESULT_PREPARE = 19,
    UPDT_RESULT_FLASH = 21,
    UPDT_RESULT_STAGING = 26,
    UPDT_RESULT_MIGRATION = 61,
};

// The option flags of the command line that the default run reads.
typedef struct UPDTRunOptions {
    int small_update;      // -r
    int force_decompress;  // -x
    int final_letter_s;    // -s
    int migration_backup;  // -i
} UPDTRunOptions;

// The default run: checks, flash update with retries and rollback, staging, completion.
// program_path is the first word of the command line. Returns the result code.
int UPDTUpdateRun(const char *program_path, const UPDTRunOptions *options);

// The recover patch's directory under the root of a system: where the migration backup puts
// the patch, and where the recover check (-a) verifies it.
#define UPDT_RECOVER_PATCH_DIR "/.orva/patch"

// The staging stage: migration backup, the system archive and its companions on the data
// volume. 0, or UPDT_RESULT_STAGING / UPDT_RESULT_MIGRATION for a failure the run rolls back.
int UPDTStage(const UPDTRunOptions *options, const PatchVersionInfo *patch);

// After a successful staging: the final staging progress and the database dump of old
// systems. Never fails.
void UPDTPostAction(void);

// The database dump script written for old systems (exact bytes).
extern const char UPDTPgDumpScript[];

#ifdef __cplusplus
}
#endif
