// Command execution and mount helpers of the update driver: running a shell command line with
// its failure logged, mounting the system partition at UPDT_ROOT_MOUNT_POINT and unmounting it,
// removing what a failed update staged on the data volume, and removing a file from the boot
// partition. Failures are logged to the system log; none of these routines sets the error state.
//
// Command lines given to UPDTExecute are run by the shell as they are: every value from outside
// (a path, a device, a file name) must already be quoted for the shell by the caller with the
// shared quoting helper. The other routines quote what they embed themselves.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_ROOT_MOUNT_POINT "/tmpRoot"

// Runs the command line through the shell. 0 when it ran and exited with status 0 (a command
// ended by a signal counts as exit status 0); -1 otherwise, the command line logged in full,
// and -1 without a message for a null command line.
[[nodiscard]] int UPDTExecute(const char *cmd);

// Runs the command line through the shell and returns its exit status: 128 plus the signal for
// a command killed by one (as the shell reports it), -1 when no shell could be run. Logs
// nothing; the same quoting rule as for UPDTExecute applies.
[[nodiscard]] int UPDTShellStatus(const char *cmd);
// Unmounts the mount point: forced in the installation environment, recursively (submounts
// included) on the installed system. The unmount command's exit status; callers ignore it.
int UPDTUmount(const char *mount_point);
// Mounts the device at UPDT_ROOT_MOUNT_POINT unless it is mounted there already. 0 when it is
// mounted there afterwards, else the non-zero exit status of the failing command. Whoever calls
// it unmounts UPDT_ROOT_MOUNT_POINT with UPDTUmount on every path, failures included.
[[nodiscard]] int UPDTMountRootPartition(const char *device);
// Removes every item a failed update staged on the data volume (VolumePath); a failure is
// logged and does not stop the remaining removals.
void UPDTRemoveStagedFiles(void);
// Removes the named file from the boot partition, holding the boot lock for that removal only.
// 0 when the file is absent or removed; -1 when the boot partition cannot be opened; the raw
// (positive) shell status when the remove command fails. Only a negative result is a failure.
int UPDTRemoveBootFile(const char *name);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace orva {

// The system partition at UPDT_ROOT_MOUNT_POINT for one sequence: the mount point is unmounted
// when the owner goes out of scope, on every path, a failed mount or one never tried included,
// as UPDTMountRootPartition asks of its callers (a mount left by an earlier step of the
// installation environment goes too).
class RootPartitionMount {
  public:
    RootPartitionMount() = default;
    RootPartitionMount(const RootPartitionMount &) = delete;
    RootPartitionMount &operator=(const RootPartitionMount &) = delete;
    ~RootPartitionMount() {
        if (armed_) (void)UPDTUmount(UPDT_ROOT_MOUNT_POINT);
    }

    // What UPDTMountRootPartition returns.
    [[nodiscard]] int Mount(const char *device) { return UPDTMountRootPartition(device); }
    // Unmounts now rather than at the end of the scope; the unmount command's exit status.
    int Unmount() {
        armed_ = false;
        return UPDTUmount(UPDT_ROOT_MOUNT_POINT);
    }

  private:
    bool armed_ = true;
};

}  // namespace orva
#endif
