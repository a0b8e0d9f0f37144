// The program's entry point; everything it does lives in the driver library.
#include "updater/updater.h"

// The build version, kept in the file where a tool finds it without running the program
// (`orva-patch info` reads it from a patch's copy): the marker, then the version, then a NUL.
extern "C" {
extern const char orva_updater_build_version[];
[[gnu::used]] const char orva_updater_build_version[] = "ORVA_UPDATER_VERSION=" ORVA_VERSION;
}

int main(int argc, char **argv) { return UpdaterMain(argc, argv); }
