// Run settings: process-wide values fixed during start-up and option parsing (the default
// run also fills PatchDir), read by the rest of the driver and its checks.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    UPDT_VOLUME_PATH_SIZE = 32,
    UPDT_PATCH_DIR_SIZE = 256,
    UPDT_LANGUAGE_SIZE = 8,
    UPDT_PROGRAM_PATH_SIZE = 1024,
};

// The data volume the update is staged on ("/volume1" unless -v, -r, -d or -g say otherwise).
extern char VolumePath[UPDT_VOLUME_PATH_SIZE];
// The unpacked patch directory.
extern char PatchDir[UPDT_PATCH_DIR_SIZE];
// The user interface language ("enu" unless -l says otherwise).
extern char Language[UPDT_LANGUAGE_SIZE];
// The program's own path as given on the command line (set by -p).
extern char ProgramPath[UPDT_PROGRAM_PATH_SIZE];
// Set by -g: a group update.
extern int GroupUpdate;
// Set when "/initrd" does not exist: the program runs in the installation environment.
extern int NetworkInstall;
// Set when the model boots from eMMC ("support_emmc_boot" is "yes").
extern int EmmcBoot;

#ifdef __cplusplus
}
#endif
