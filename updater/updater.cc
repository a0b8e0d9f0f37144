// Entry point and run modes.
#include "updater/updater.h"

extern "C" int UpdaterMain(int argc, char **argv) { return 0; }
