// The hardware version the kernel reports.
#include <stdio.h>
#include <string.h>

#include "lib/core/owned.h"
#include "lib/core/proc.h"
#include "lib/storage/sysinfo.h"

extern "C" int hw_version_get(char *buf, int size) {
    if (buf == nullptr || size < 1) return -1;
    orva::UniqueFile entry(fopen(ORVA_HW_VERSION_ENTRY, "re"));
    if (!entry) return -1;
    memset(buf, 0, size);
    if (OLIBCProcFgets(buf, size, entry.Get()) == nullptr) return -1;
    // Build variants carry a "-j..." suffix that is not part of the hardware version.
    if (char *suffix = strstr(buf, "-j")) *suffix = '\0';
    // Nor is the kernel entry's line end: callers compare the model name exactly.
    buf[strcspn(buf, "\n")] = '\0';
    return 0;
}
