// Shell commands with their failures logged, the system-partition mount, and the removal of
// staged and boot-partition files.
#include "updater/cmd.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "boot/boot_lock.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/proc.h"
#include "lib/core/shell_quote.h"
#include "lib/storage/fs_info.h"
#include "updater/settings.h"

namespace {

// Command lines for mount, unmount and mkdir fit 1024 bytes; paths and the remove command 4096.
constexpr size_t kShortCommandSize = 1024;
constexpr size_t kLongCommandSize = 4096;

// The exit status of a shell command from its raw system() status. A command killed by a
// signal reports what the shell reports for one, 128 plus the signal, so that it never passes
// for success; a shell that could not be run gives -1.
int ExitStatus(int raw) {
    if (raw == -1) return -1;
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return WEXITSTATUS(raw);
}

// Quoted command lines longer than their buffers are never cut: a cut line would be a
// different command.
bool Fits(const std::string &cmd, size_t size) {
    if (cmd.size() < size) return true;
    ORVA_LOG_ERR("command line too long: %s", cmd.c_str());
    return false;
}

enum class Staged { kFile, kDirectory };
struct StagedItem {
    const char *format;
    Staged kind;
};
// What a failed update may have left on the data volume, in removal order.
constexpr StagedItem kStagedItems[] = {
    {"%s/OrvaUpgrade.tar", Staged::kFile},
    {"%s/OrvaUpgrade.tar.gz", Staged::kFile},
    {"%s/OrvaUpgradePackages", Staged::kDirectory},
    {"%s/OrvaUpgradeIndexdb.txz", Staged::kFile},
    {"%s/OrvaUpgradeOrvahdpackImg.txz", Staged::kFile},
    {"%s/sas_fw_upgrade_tool", Staged::kDirectory},
};

}  // namespace

extern "C" int UPDTExecute(const char *cmd) {
    if (cmd == nullptr) return -1;
    const int raw = system(cmd);
    if (raw == -1) {
        ORVA_LOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, cmd,
                     -1);
        return -1;
    }
    const int status = ExitStatus(raw);
    if (status != 0) {
        ORVA_LOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, cmd,
                     status);
        return -1;
    }
    return 0;
}

extern "C" int UPDTUmount(const char *mount_point) {
    if (mount_point == nullptr) return -1;
    // The installation environment forces the unmount; the installed system takes the
    // submounts along.
    const std::string cmd = std::string(NetworkInstall ? "/bin/umount -f " : "/bin/umount -R ") +
                            OLIBCShellQuote(mount_point);
    if (!Fits(cmd, kShortCommandSize)) return -1;
    const int raw = system(cmd.c_str());
    return raw == -1 ? -1 : ExitStatus(raw);
}

extern "C" int UPDTMountRootPartition(const char *device) {
    if (device == nullptr) return -1;
    const std::string quoted_root = OLIBCShellQuote(UPDT_ROOT_MOUNT_POINT);
    const std::string mkdir_cmd = "/bin/mkdir -p " + quoted_root + " > /dev/null 2>&1";
    int status = ExitStatus(system(mkdir_cmd.c_str()));
    if (status != 0 && errno != EEXIST) {
        ORVA_LOG_ERR("fail to make directory :%s", UPDT_ROOT_MOUNT_POINT);
        return status;
    }
    FS_INFO *raw_info = nullptr;
    (void)FSInfoGet(UPDT_ROOT_MOUNT_POINT, &raw_info);
    std::unique_ptr<FS_INFO, orva::Releaser<FSInfoFree>> info(raw_info);
    if (info && strcmp(info->szDevice, device) == 0) {
        ORVA_LOG_ERR("already mounted. dev=%s, path=%s", device, UPDT_ROOT_MOUNT_POINT);
        return 0;
    }
    // Another device mounted there is mounted over.
    const std::string mount_cmd = "/bin/mount " + OLIBCShellQuote(device) + " " + quoted_root;
    if (!Fits(mount_cmd, kShortCommandSize)) return -1;
    status = ExitStatus(system(mount_cmd.c_str()));
    if (status != 0) {
        ORVA_LOG_ERR("mount root partition failed. devPath=%s, path=%s", device,
                     UPDT_ROOT_MOUNT_POINT);
        return status;
    }
    return 0;
}

extern "C" void UPDTRemoveStagedFiles(void) {
    for (const StagedItem &item : kStagedItems) {
        char path[kLongCommandSize];
        snprintf(path, sizeof path, item.format, VolumePath);
        if (access(path, F_OK) != 0) continue;
        if (item.kind == Staged::kFile) {
            if (unlink(path) != 0) ORVA_LOG_ERR("unlink %s fail [%m]", path);
        } else if (OLIBCExec("/bin/rm", "-rf", path, nullptr) != 0) {
            ORVA_LOG_ERR("remove %s fail [%m]", path);
        }
    }
}

extern "C" int UPDTRemoveBootFile(const char *name) {
    if (name == nullptr) return -1;
    orva::BootPartitionMount boot;
    if (!boot.Mount()) {
        // The failed mount has already given the lock back: nothing to close.
        ORVA_LOG_ERR("Failed to mount boot partition");
        return -1;
    }
    int result = 0;
    const std::string path = std::string(ORVA_BOOT_MOUNT_POINT) + "/" + name;
    if (path.size() < kLongCommandSize && access(path.c_str(), F_OK) == 0) {
        const std::string cmd = "/bin/rm -f " + OLIBCShellQuote(path);
        if (!Fits(cmd, kLongCommandSize)) {
            result = -1;
        } else {
            const int raw = system(cmd.c_str());
            const int status = ExitStatus(raw);
            if (status != 0) {
                ORVA_LOG_ERR("Failed to remove file:%s, Err[%d]", path.c_str(), status);
                result = raw;
            }
        }
    }
    return result;
}

extern "C" int UPDTShellStatus(const char *cmd) {
    if (cmd == nullptr) return -1;
    return ExitStatus(system(cmd));
}
