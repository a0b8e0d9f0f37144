// A test tool, not part of the program: calls one factory-partition or BIOS routine named on
// its command line from the current directory and prints what it returned, so that routines
// without a command-line mode of their own run inside the appliance sandbox. Output lines are
// "name=value".
//
// The sandbox cannot give the program another kernel release, so this tool, and only this
// tool, is linked with its uname wrapped: FACTORY_PROBE_KERNEL_RELEASE, when set, replaces
// the release the kernel reports.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

#include "boot/bios.h"
#include "boot/factory.h"
#include "lib/core/error.h"

extern "C" int __real_uname(struct utsname *name);

extern "C" int __wrap_uname(struct utsname *name) {
    int result = __real_uname(name);
    const char *release = getenv("FACTORY_PROBE_KERNEL_RELEASE");
    if (result == 0 && release != nullptr) {
        snprintf(name->release, sizeof name->release, "%s", release);
    }
    return result;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: factory-probe partition-null-flag|special|bios|bios-version\n");
        return 2;
    }
    int result;
    if (strcmp(argv[1], "partition-null-flag") == 0) {
        result = ORVAFactoryPartitionUpdate(nullptr);
    } else if (strcmp(argv[1], "special") == 0) {
        result = ORVAFactorySpecialUpdate();
    } else if (strcmp(argv[1], "bios") == 0) {
        result = ORVABiosUpdate();
    } else if (strcmp(argv[1], "bios-version") == 0) {
        result = ORVABiosVersionGet();
    } else {
        fprintf(stderr, "factory-probe: unknown routine %s\n", argv[1]);
        return 2;
    }
    printf("result=%d\n", result);
    printf("error=0x%04X %s:%d\n", (unsigned)OLIBCErrGet(),
           OLIBCErrFileGet() ? OLIBCErrFileGet() : "(null)", OLIBCErrLineGet());
    return 0;
}
