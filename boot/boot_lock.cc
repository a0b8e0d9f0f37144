// The boot semaphore, the install-flag reference count, and mounting a boot partition under
// the lock.
#include "boot/boot_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "boot/boot_image.h"
#include "lib/core/file_create.h"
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

// Whether the directory open at fd is the root of a mount: 1 yes, 0 no, -1 when that cannot be
// told (errno set). *device is the device of the filesystem it shows.
int MountRoot(int fd, dev_t *device) {
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) return -1;
    *device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
        return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
    }
    // An older kernel: a mount of another filesystem shows another device than its parent.
    struct stat parent;
    if (fstatat(fd, "..", &parent, 0) != 0) return -1;
    return parent.st_dev != *device ? 1 : 0;
}

// Whether a mount at the mount point may be mounted over: only one of the boot device's
// partitions, mounted there earlier and not given back (a busy one), whose filesystem is the
// appliance's own. False (logged) for a mount of anything else, or when it cannot be told.
bool MountableOver(int fd, const char *mount_point) {
    dev_t device = 0;
    int root = MountRoot(fd, &device);
    if (root == 0) return true;
    if (root < 0) {
        ORVA_LOG_ERR("Failed to examine the mount point %s [%m]", mount_point);
        return false;
    }
    for (const char *partition : {ORVA_BOOT_FACTORY_DEVICE, ORVA_BOOT_PARTITION_DEVICE}) {
        struct stat st;
        if (stat(partition, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) return true;
    }
    ORVA_LOG_ERR("%s is a mount point of another filesystem: not mounting there", mount_point);
    return false;
}

}  // namespace

bool orva::BootMountPointInUse() {
    orva::UniqueFd fd(open(ORVA_BOOT_MOUNT_POINT, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno != ENOENT;
    dev_t device = 0;
    return MountRoot(fd.Get(), &device) != 0;
}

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
    // The mount point lies in world-writable /tmp: what others put there is never followed,
    // and the partition goes only onto a directory of root's that nobody else can replace.
    orva::UniqueFd dir(OLIBCFileOwnDir(mount_point, 0755));
    if (!dir) {
        ORVA_LOG_ERR("%s is no directory of root's to mount on [%m]", mount_point);
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", __FILE__, __LINE__);
        return -1;
    }
    if (!MountableOver(dir.Get(), mount_point)) return -1;
    // Mounted on the directory just checked, by its descriptor, not by a name that could lead
    // elsewhere meanwhile.
    const std::string target = "/proc/self/fd/" + std::to_string(dir.Get());
    if (mount(device, target.c_str(), "ext2", MS_SILENT, nullptr) == 0) return 0;
    // A busy device is mounted elsewhere: another type would not help.
    if (errno == EBUSY) return -1;
    if (mount(device, target.c_str(), "vfat", MS_SILENT, nullptr) == 0) return 0;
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
    // A link planted at the name while the partition was not mounted leads nowhere of ours.
    int unmounted = umount2(ORVA_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW);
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
