// The post-update action.
#include "lib/ccc/ccc.h"
#include "lib/core/log.h"
#include "updater/hooks/updater_hook.h"

extern "C" int RollbackVirtualizationUpgradePrepare(void) {
    if (CCCIsRunning() == 0) {
        return 0;  // no part in a virtualization cluster
    }
    const int ret = CCCUpgradePrepareRollback();
    if (ret != 0) {
        ORVA_LOG_ERR("Failed to rollback upgrade prepare, ret: %d", ret);
        return -1;
    }
    return 0;
}
