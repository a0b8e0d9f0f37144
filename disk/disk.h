// The system (root) disk device of the appliance.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVA_DISK_RAID_SYSTEM_DEVICE "/dev/md0"

// Writes the system device path into buf (length bytes, callers use 32): "/dev/md0" on a model
// whose system partition is a RAID device, otherwise the first partition of the first disk
// ("/dev/sda1"), cut to fit. 0, or -1 (logged) for a null buf or a zero length.
int disk_sys_device_path_get(char *buf, size_t length);

#ifdef __cplusplus
}
#endif
