// A shell command line run on the host, for tests that run the built tools as an engineer does
// (host_shell.cc).
#pragma once

#include <string>

namespace sandbox {

struct ShellRun {
    int status = -1;  // the exit status; -1 when the shell could not start or was killed
    std::string out;  // standard output and standard error together
};

// Runs `cmd` with /bin/sh and collects what it prints.
ShellRun Shell(const std::string &cmd);

}  // namespace sandbox
