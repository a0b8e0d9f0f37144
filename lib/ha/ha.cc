// Whether the cluster runs, whether this node is active, whether its daemons live.
#include "lib/ha/ha.h"

#include <syslog.h>

#include "lib/core/file_lock.h"
#include "lib/core/key_value.h"
#include "lib/core/proc.h"
#include "lib/ha/ha_internal.h"
#include "lib/ha/ha_log.h"
#include "lib/storage/sysinfo.h"

extern "C" int HAIsRunning(void) {
    if (OLIBCFileExist(orva_ha::kRunningMarker) == 1) {
        return 1;
    }
    if (OLIBCFileExist(orva_ha::kNotRunningMarker) == 1) {
        return 0;
    }
    if (OLIBCFileCheckKeyValue(ORVA_DEFAULTS_CONF, "support_ha", "yes", 0) == 1 &&
        OLIBCFileCheckKeyValue(ORVA_CURRENT_CONF, "runha", "yes", 0) == 1) {
        // The positive answer is never cached here: the cluster software owns that marker.
        return 1;
    }
    (void)OLIBCFileTouch(orva_ha::kNotRunningMarker);
    return 0;
}

extern "C" int HAIsActiveRole(void) {
    return HAIsRunning() == 1 && OLIBCFileExist(orva_ha::kActiveRoleMarker) == 1 ? 1 : 0;
}

extern "C" bool HAClusterDaemonsAlive(void) {
    const int corosync = OLIBCProcAliveByPidFile(orva_ha::kCorosyncPidFile) == 1 ? 1 : 0;
    const int pacemaker = OLIBCProcAliveByPidFile(orva_ha::kPacemakerPidFile) == 1 ? 1 : 0;
    if (corosync != pacemaker) {
        HA_LOG(LOG_ERR, "ERROR. corosync:%d. pcmk:%d.", corosync, pacemaker);
    }
    return corosync == 1 && pacemaker == 1;
}
