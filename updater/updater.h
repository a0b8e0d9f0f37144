// The update driver: run settings, command line and run modes.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Parses the command line, runs one mode and returns its result (the exit status).
int UpdaterMain(int argc, char **argv);

#ifdef __cplusplus
}
#endif
