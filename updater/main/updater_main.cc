// The program's entry point; everything it does lives in the driver library.
#include "updater/updater.h"

int main(int argc, char **argv) { return UpdaterMain(argc, argv); }
