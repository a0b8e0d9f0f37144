// Command execution and mount helpers of the update driver and the boot routines: running a
// shell command line with its failure logged, and mounting the system partition at
// UPDT_ROOT_MOUNT_POINT and unmounting it. Failures are logged to the system log; none of these
// routines sets the error state.
//
// Command lines given to UPDTExecute are run by the shell as they are: every value from outside
// (a path, a device, a file name) must already be quoted for the shell by the caller with the
// shared quoting helper. The other routines quote what they embed themselves.
#pragma once

#include <stddef.h>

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
// included) on the installed system. The unmount command's exit status.
int UPDTUmount(const char *mount_point);
// Mounts the device at UPDT_ROOT_MOUNT_POINT unless it is mounted there already. 0 when it is
// mounted there afterwards, else the non-zero exit status of the failing command. Whoever calls
// it unmounts UPDT_ROOT_MOUNT_POINT with UPDTUmount on every path, failures included.
[[nodiscard]] int UPDTMountRootPartition(const char *device);
// The exit status of a shell command from its raw system() status: 128 plus the signal for a
// command killed by one, -1 for a shell that could not be run (raw -1).
[[nodiscard]] int UPDTExitStatus(int raw);
// 1 when the command line is shorter than size; otherwise logs it as too long and returns 0
// (a command line is never cut: a cut line would be a different command).
[[nodiscard]] int UPDTCommandFits(const char *cmd, size_t size);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace orva {

// The system partition mounted at UPDT_ROOT_MOUNT_POINT for one sequence, given back on every
// path. Like orva::BootPartitionMount (boot/boot_lock.h): holds nothing until Mount; Unmount
// gives it back where the sequence reports the result; the destructor otherwise, silently.
//
// A tried mount is held whether it worked or not: UPDTMountRootPartition asks its caller to
// unmount after a failure too. Adopt takes over a mount an earlier step of the installation
// environment may have left there, so that it does not stay either.
class RootPartitionMount {
  public:
    RootPartitionMount() = default;
    RootPartitionMount(const RootPartitionMount &) = delete;
    RootPartitionMount &operator=(const RootPartitionMount &) = delete;
    ~RootPartitionMount() { (void)Unmount(); }

    bool held() const { return held_; }
    // Mounts the device there; true when it is mounted there afterwards (a failure is logged
    // by UPDTMountRootPartition).
    [[nodiscard]] bool Mount(const char *device) {
        held_ = true;
        return UPDTMountRootPartition(device) == 0;
    }
    // Holds whatever is mounted there now, if anything.
    void Adopt() { held_ = true; }
    // Unmounts now; false when the unmount command failed. Nothing held: nothing done, true.
    [[nodiscard]] bool Unmount() {
        if (!held_) return true;
        held_ = false;
        return UPDTUmount(UPDT_ROOT_MOUNT_POINT) == 0;
    }

  private:
    bool held_ = false;
};

}  // namespace orva
#endif
