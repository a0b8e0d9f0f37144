// A shell command line run on the host and what it printed, for the tests of the built tools.
#include "sandbox/host_shell.h"

#include <stdio.h>
#include <sys/wait.h>

namespace sandbox {

ShellRun Shell(const std::string &cmd) {
    ShellRun r;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace sandbox
