// Boot lock and boot-partition mounting.
//
// The appliance boots from two partitions of a dedicated boot device: partition 1, the factory
// partition, and partition 2, the boot partition. Several programs on the appliance write them,
// so every writer first takes a system-wide lock (a System V semaphore with a fixed key, shared
// by every program that uses the key) and raises the kernel's install-flag reference count
// while it holds the lock. Everything else in this program reaches the boot partitions only
// through the four mount and unmount entry points below, which mount at ORVA_BOOT_MOUNT_POINT.
//
// The lock operations return 1 for success and 0 for failure; the mount operations 0 and -1.
// None of them sets the error state: they log their failures to the system log.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ORVA_BOOT_FACTORY_DEVICE "/dev/orvaboot1"
#define ORVA_BOOT_PARTITION_DEVICE "/dev/orvaboot2"
#define ORVA_BOOT_MOUNT_POINT "/tmp/bootmnt"
// The boot-loader files' directory on either partition, from its top.
#define ORVA_BOOT_EFI_DIR "EFI/boot"
#define ORVA_BOOT_INSTALL_FLAG "/proc/sys/kernel/orva_install_flag"

enum {
    // Key of the boot semaphore set (decimal 154359816); one semaphore, permissions 0666.
    ORVA_BOOT_SEM_KEY = 0x09335808,
    // ORVABootPartSet mode that locks and mounts; any other mode unmounts and unlocks.
    ORVA_BOOT_PART_MOUNT = 1,
    ORVA_BOOT_PART_UMOUNT = 0,
};

// Obtains the boot semaphore, creating it with the value 1 (free) when it does not exist yet.
// 1 with the identifier stored through semid; 0 on failure or for a null semid.
[[nodiscard]] int ORVABootSemGet(int *semid);
// Releases one count of the boot semaphore. 1 or 0.
int ORVABootSemSignal(void);
// Waits (without time-out) for the boot semaphore, then increments the install flag when the
// platform keeps it. 1 on success; 0 on failure, with the semaphore released again when the
// wait had succeeded.
[[nodiscard]] int ORVABootLock(void);
// Decrements the install flag (when kept), then releases the semaphore in every case.
// 1 when the install-flag step succeeded or is not used, else 0.
int ORVABootUnlock(void);
// Whether the platform has the two boot partitions whose writers keep the install flag (1).
[[nodiscard]] int ORVABootInstallFlagSupported(void);
// Makes sure the mount point is a directory of root's (OLIBCFileOwnDir: made or checked without
// following a link, anything else at its name moved aside) on which nothing but one of the two
// boot partitions is mounted, and mounts the device there ("ext2", then "vfat"; silent, no
// options). A busy device fails at once. 0 or -1.
[[nodiscard]] int ORVABootDevMount(const char *device, const char *mount_point);
// Mode ORVA_BOOT_PART_MOUNT: takes the boot lock and mounts the device (ORVA_BOOT_PARTITION_DEVICE
// when null) at ORVA_BOOT_MOUNT_POINT; a failed mount gives the lock back and returns -1. Any
// other mode: unmounts ORVA_BOOT_MOUNT_POINT (never through a link) and gives the lock back in
// every case; -1 (logged)
// when the unmount failed, the partition then still mounted there (a busy mount point), else 0.
// Calling it again after a failure would release the lock a second time.
int ORVABootPartSet(const char *device, int mode);

// The four entry points; each returns what ORVABootPartSet returns. Every successful mount is
// paired with the matching unmount, also on the caller's failure paths.
[[nodiscard]] int ORVABootPartitionMount(void);
int ORVABootPartitionUmount(void);
[[nodiscard]] int ORVAFactoryPartitionMount(void);
int ORVAFactoryPartitionUmount(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace orva {

// Whether anything is mounted at ORVA_BOOT_MOUNT_POINT (true also when that cannot be told).
[[nodiscard]] bool BootMountPointInUse();

// One of the two boot partitions mounted at ORVA_BOOT_MOUNT_POINT under the boot lock, given
// back on every path: a holder that misses one blocks every other writer on the appliance.
// Like orva::RootPartitionMount (base/cmd.h): holds nothing until Mount; Unmount gives it back
// where the sequence reports the result; the destructor otherwise, silently.
class BootPartitionMount {
  public:
    enum class Partition { kBoot, kFactory };

    // Holds nothing until Mount.
    explicit BootPartitionMount(Partition partition = Partition::kBoot) : partition_(partition) {}
    BootPartitionMount(const BootPartitionMount &) = delete;
    BootPartitionMount &operator=(const BootPartitionMount &) = delete;
    ~BootPartitionMount() { (void)Unmount(); }

    bool held() const { return held_; }
    // Takes the lock and mounts; false when that failed, the lock already given back. True
    // without doing anything while mounted.
    [[nodiscard]] bool Mount() {
        if (!held_) {
            held_ = (partition_ == Partition::kBoot ? ORVABootPartitionMount()
                                                    : ORVAFactoryPartitionMount()) == 0;
        }
        return held_;
    }
    // Unmounts and gives the lock back (in every case); false when the unmount failed, the
    // partition then left mounted without the lock. Nothing held:
    // nothing done, true, since a second release would free a lock count this process never
    // took and let two other writers in.
    [[nodiscard]] bool Unmount() {
        if (!held_) return true;
        held_ = false;
        return (partition_ == Partition::kBoot ? ORVABootPartitionUmount()
                                               : ORVAFactoryPartitionUmount()) == 0;
    }

  private:
    Partition partition_;
    bool held_ = false;
};

}  // namespace orva
#endif
