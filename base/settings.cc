// Storage of the run settings.
#include "base/settings.h"

extern "C" {
// Each array is sized by its enum in the header, so every initial string must fit within it.
char VolumePath[UPDT_VOLUME_PATH_SIZE] = "/volume1";
char PatchDir[UPDT_PATCH_DIR_SIZE] = "";
char Language[UPDT_LANGUAGE_SIZE] = "enu";
char ProgramPath[UPDT_PROGRAM_PATH_SIZE] = "";
int GroupUpdate = 0;
int NetworkInstall = 0;
int EmmcBoot = 0;
}
