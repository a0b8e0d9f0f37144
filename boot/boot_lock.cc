// The boot semaphore, the install-flag reference count, and mounting a boot partition under
// the lock.
#include "boot/boot_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

#include "boot/boot_image.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/proc.h"

namespace {

// The install-flag entry, open read-write for one write.
orva::UniqueFd OpenFlag() {
    return orva::UniqueFd(open(ORVA_BOOT_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
}

// Writes the one byte that raises ('1') or lowers ('0') the kernel's count.
bool WriteFlag(const orva::UniqueFd &flag, char byte) {
    return OLIBCProcWrite(flag.Get(), &byte, 1) >= 1;
}

// One operation on semaphore 0 of the set. SEM_UNDO on every operation lets the kernel give
// the count back when a holder dies; the install flag has no such undo.
int SemOp(int semid, short delta) {
    struct sembuf op = {};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    return semop(semid, &op, 1);
}

}  // namespace

extern "C" int ORVABootSemGet(int *semid) {
    if (semid == nullptr) return 0;
    int id = semget(ORVA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        // The creator makes the lock free; until then anyone who opened it waits.
        if (semctl(id, 0, SETVAL, 1) < 0) return 0;
        *semid = id;
        return 1;
    }
    if (errno != EEXIST) return 0;
    // An identifier that turns out invalid makes the following semop fail and be reported.
    *semid = semget(ORVA_BOOT_SEM_KEY, 1, 0666);
    return 1;
}

extern "C" int ORVABootSemSignal(void) {
    int semid = -1;
    if (!ORVABootSemGet(&semid)) {
        ORVA_LOG_ERR("ORVABootSemGet fail\n");
        return 0;
    }
    if (SemOp(semid, 1) < 0) {
        ORVA_LOG_ERR("semop fail semid %d errno %d\n", semid, errno);
        return 0;
    }
    return 1;
}

extern "C" int ORVABootInstallFlagSupported(void) { return 1; }

extern "C" int ORVABootLock(void) {
    int semid = -1;
    if (!ORVABootSemGet(&semid)) {
        ORVA_LOG_ERR("ORVABootSemGet fail\n");
        ORVA_LOG_ERR("Wait fail");
        return 0;
    }
    if (SemOp(semid, -1) < 0) {
        ORVA_LOG_ERR("semop fail semid %d errno %d\n", semid, errno);
        ORVA_LOG_ERR("Wait fail");
        return 0;
    }
    if (!ORVABootInstallFlagSupported()) return 1;
    // The count is raised only while the semaphore is held.
    orva::UniqueFd flag = OpenFlag();
    if (!flag) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", __FILE__, __LINE__, ORVA_BOOT_INSTALL_FLAG);
        ORVABootSemSignal();
        return 0;
    }
    if (!WriteFlag(flag, '1')) {
        syslog(LOG_ERR, "%s(%d): failed to inc refcnt on %s", __FILE__, __LINE__,
               ORVA_BOOT_INSTALL_FLAG);
        ORVABootSemSignal();
        return 0;
    }
    return 1;
}

extern "C" int ORVABootUnlock(void) {
    int result = 1;
    if (ORVABootInstallFlagSupported()) {
        // The count is lowered before the semaphore is released, so it changes under the lock.
        orva::UniqueFd flag = OpenFlag();
        if (!flag) {
            syslog(LOG_ERR, "%s(%d): failed to open %s", __FILE__, __LINE__,
                   ORVA_BOOT_INSTALL_FLAG);
            result = 0;
        } else if (!WriteFlag(flag, '0')) {
            syslog(LOG_ERR, "%s(%d): failed to dec refcnt on %s", __FILE__, __LINE__,
                   ORVA_BOOT_INSTALL_FLAG);
            result = 0;
        }
    }
    if (!ORVABootSemSignal()) ORVA_LOG_ERR("Signal fail");
    return result;
}

extern "C" int ORVABootDevMount(const char *device, const char *mount_point) {
    if (device == nullptr || mount_point == nullptr) return -1;
    if (OLIBCExec("/bin/mkdir", "-p", mount_point, nullptr) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", __FILE__, __LINE__);
        return -1;
    }
    if (mount(device, mount_point, "ext2", MS_SILENT, nullptr) == 0) return 0;
    // A busy device is mounted elsewhere: another type would not help.
    if (errno == EBUSY) return -1;
    if (mount(device, mount_point, "vfat", MS_SILENT, nullptr) == 0) return 0;
    if (errno != EBUSY) {
        syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", __FILE__, __LINE__,
               device, mount_point, errno);
    }
    return -1;
}

extern "C" int ORVABootPartSet(const char *device, int mode) {
    const char *path = device != nullptr ? device : ORVA_BOOT_PARTITION_DEVICE;
    if (mode == ORVA_BOOT_PART_MOUNT) {
        // Without the lock the partition is not mounted: writing it unlocked could race another
        // writer, and the paired unmount would release a semaphore count this process never
        // took (letting two other writers in) and lower another writer's install flag.
        if (!ORVABootLock()) return -1;
        if (ORVABootDevMount(path, ORVA_BOOT_MOUNT_POINT) == 0) {
            // A writer interrupted by a crash may have left unfinished copies; they only take
            // room (the names in use never pointed at them).
            (void)ORVABootRemoveLeftovers(ORVA_BOOT_MOUNT_POINT);
            return 0;
        }
        ORVABootUnlock();
        return -1;
    }
    // The lock is given back even when the mount point is still busy: the caller cannot
    // retry the unmount through this entry point without releasing a count a second time.
    int unmounted = umount2(ORVA_BOOT_MOUNT_POINT, 0);
    int err = errno;
    ORVABootUnlock();
    if (unmounted != 0) {
        syslog(LOG_ERR, "%s(%d): failed to unmount %s (errno:%d)", __FILE__, __LINE__,
               ORVA_BOOT_MOUNT_POINT, err);
        return -1;
    }
    return 0;
}

extern "C" int ORVABootPartitionMount(void) {
    return ORVABootPartSet(ORVA_BOOT_PARTITION_DEVICE, ORVA_BOOT_PART_MOUNT);
}

extern "C" int ORVABootPartitionUmount(void) {
    return ORVABootPartSet(ORVA_BOOT_PARTITION_DEVICE, ORVA_BOOT_PART_UMOUNT);
}

extern "C" int ORVAFactoryPartitionMount(void) {
    return ORVABootPartSet(ORVA_BOOT_FACTORY_DEVICE, ORVA_BOOT_PART_MOUNT);
}

extern "C" int ORVAFactoryPartitionUmount(void) {
    return ORVABootPartSet(ORVA_BOOT_FACTORY_DEVICE, ORVA_BOOT_PART_UMOUNT);
}
