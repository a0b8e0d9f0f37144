// The node's host name as the cluster knows it: the name recorded by the cluster software, or
// else the system host name read under the host-settings lock.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/core/error.h"
#include "lib/core/file_lock.h"
#include "lib/core/owned.h"
#include "lib/ha/ha.h"
#include "lib/ha/ha_internal.h"
#include "lib/ha/ha_log.h"

namespace {

// The host-settings lock, shared and non-blocking; the wait is done by retrying.
constexpr uint32_t kHostLock = 0x105;
constexpr uint32_t kHostLockEntry = 0x100;
constexpr int kHostLockSeconds = 5;

// 1 with the name, 0 for an empty name, -1 on failure (error state set).
int SystemHostname(char *out) {
    if (OLIBCFileLock(kHostLock, kHostLockSeconds) < 0) {
        OLIBC_ERR_SET(OERR_LOCK);
        return -1;
    }
    char name[HA_HOSTNAME_SIZE + 1] = "";
    int rc = gethostname(name, HA_HOSTNAME_SIZE);
    (void)OLIBCFileUnlock(kHostLockEntry);
    // A name that filled the buffer may have been cut without its terminator.
    if (rc < 0 || strnlen(name, sizeof(name)) >= HA_HOSTNAME_SIZE) {
        OLIBC_ERR_SET(OERR_SYSCALL);
        return -1;
    }
    char *dot = strchr(name, '.');
    if (dot != nullptr) {
        *dot = '\0';
    }
    memcpy(out, name, strlen(name) + 1);
    return name[0] != '\0' ? 1 : 0;
}

}  // namespace

extern "C" int HAHostnameGet(char *szHostname) {
    if (szHostname == nullptr) {
        HA_LOG(LOG_ERR, "Bad parameter.");
        return -1;
    }
    orva::UniqueFile file(fopen(orva_ha::kHostnameFile, "r"));
    if (!file) {
        file.Reset(fopen(orva_ha::kHostnameFileKept, "r"));
    }
    if (file) {
        char line[HA_HOSTNAME_SIZE] = "";
        if (fgets(line, sizeof(line), file.Get()) != nullptr && line[0] != '\0') {
            memcpy(szHostname, line, strlen(line) + 1);
            return 1;
        }
    }
    int rc = SystemHostname(szHostname);
    if (rc != 1) {
        HA_LOG(LOG_ERR, "Failed to get hostname." OERR_FMT, OERR_ARGS);
    }
    return rc;
}
