// Whether the system partition can hold the unpacked system.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "disk/disk.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/storage/sysinfo.h"
#include "updater/space.h"
#include "updater/space_internal.h"

namespace {

// A system partition counts as resizable when the partition after it starts beyond this
// sector and it has one of the two known sizes; it then holds kResizableCapacityKb.
constexpr int64_t kResizableNextStart = 1333331;
constexpr int64_t kResizableSectors[] = {530082, 273042};
constexpr int64_t kResizableCapacityKb = 361431;
constexpr char kSystemDisk[] = "/dev/sda";

// The alternative partition layout moves the system partition to 5 and the one after it to 7.
bool AlternativeLayout() { return conf_ali_kor() == 1; }

}  // namespace

extern "C" int UPDTIsSystemPartitionResizable(int64_t sectors) {
    const int next = AlternativeLayout() ? 7 : 3;
    int64_t start = 0, id = 0;
    if (RCPartitionConfigs(next, kSystemDisk, &start, &id) < 0) {
        ORVA_LOG_ERR("RCPartitionConfigs(%s%d) failed", kSystemDisk, next);
        return 0;
    }
    if (start <= kResizableNextStart) {
        ORVA_LOG_ERR("System Partition is not resizeable. (%llu)",
                     static_cast<unsigned long long>(start));
        return 0;
    }
    for (int64_t known : kResizableSectors) {
        if (sectors == known) return 1;
    }
    return 0;
}

extern "C" int UPDTCheckSystemPartitionSize(int64_t required_kb) {
    const int64_t need = UPDTSpaceSatAdd(required_kb, UPDT_SPACE_MARGIN_KB);
    uint64_t capacity = 0;
    if (conf_support_raid() == 1) {
        orva::UniqueFd fd(open(ORVA_DISK_RAID_SYSTEM_DEVICE, O_RDONLY | O_CLOEXEC));
        if (fd.Get() < 0) {
            ORVA_LOG_ERR("Failed to open [%s]", ORVA_DISK_RAID_SYSTEM_DEVICE);
            return 0;
        }
        uint64_t bytes = 0;
        if (ioctl(fd.Get(), BLKGETSIZE64, &bytes) != 0) {
            ORVA_LOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        capacity = bytes / 1024;
    } else {
        const int part = AlternativeLayout() ? 5 : 1;
        int64_t start = 0, id = 0;
        const int64_t sectors = RCPartitionConfigs(part, kSystemDisk, &start, &id);
        if (sectors < 0) {
            ORVA_LOG_ERR("RCPartitionConfigs(%s%d) failed", kSystemDisk, part);
            return 0;
        }
        capacity = static_cast<uint64_t>(sectors) / 2;
        if (UPDTIsSystemPartitionResizable(sectors) == 1) capacity = kResizableCapacityKb;
    }
    if (need > 0 && capacity < static_cast<uint64_t>(need)) {
        ORVA_LOG_ERR("System Partition is not sufficient. (%lu < %lld)",
                     static_cast<unsigned long>(capacity), static_cast<long long>(need));
        return 0;
    }
    return 1;
}
