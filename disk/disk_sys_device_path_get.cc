// The system (root) disk device.
#include <stdio.h>

#include "disk/disk.h"
#include "lib/core/log.h"
#include "lib/storage/sysinfo.h"

extern "C" int disk_sys_device_path_get(char *buf, size_t length) {
    // The flag is read (and cached) before the arguments are looked at.
    const int raid = conf_support_raid();
    if (buf == nullptr || length == 0) {
        ORVA_LOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (raid) {
        snprintf(buf, length, "%s", ORVA_DISK_RAID_SYSTEM_DEVICE);
    } else {
        snprintf(buf, length, "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
