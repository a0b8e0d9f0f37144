// Shell commands with their failures logged and the system-partition mount.
#include "base/cmd.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/settings.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/proc.h"
#include "lib/core/shell_quote.h"
#include "lib/storage/fs_info.h"

namespace {

// Command lines for mount, unmount and mkdir fit 1024 bytes.
constexpr size_t kShortCommandSize = 1024;

}  // namespace

extern "C" int UPDTExecute(const char *cmd) {
    if (cmd == nullptr) return -1;
    const int raw = system(cmd);
    if (raw == -1) {
        ORVA_LOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, cmd,
                     -1);
        return -1;
    }
    const int status = UPDTExitStatus(raw);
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
    if (!UPDTCommandFits(cmd.c_str(), kShortCommandSize)) return -1;
    const int raw = system(cmd.c_str());
    return raw == -1 ? -1 : UPDTExitStatus(raw);
}

extern "C" int UPDTMountRootPartition(const char *device) {
    if (device == nullptr) return -1;
    const std::string quoted_root = OLIBCShellQuote(UPDT_ROOT_MOUNT_POINT);
    const std::string mkdir_cmd = "/bin/mkdir -p " + quoted_root + " > /dev/null 2>&1";
    int status = UPDTExitStatus(system(mkdir_cmd.c_str()));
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
    if (!UPDTCommandFits(mount_cmd.c_str(), kShortCommandSize)) return -1;
    status = UPDTExitStatus(system(mount_cmd.c_str()));
    if (status != 0) {
        ORVA_LOG_ERR("mount root partition failed. devPath=%s, path=%s", device,
                     UPDT_ROOT_MOUNT_POINT);
        return status;
    }
    return 0;
}

// A command killed by a signal reports what the shell reports for one, 128 plus the signal, so
// that it never passes for success.
extern "C" int UPDTExitStatus(int raw) {
    if (raw == -1) return -1;
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return WEXITSTATUS(raw);
}

// Quoted command lines longer than their buffers are never cut: a cut line would be a
// different command.
extern "C" int UPDTCommandFits(const char *cmd, size_t size) {
    if (strlen(cmd) < size) return 1;
    ORVA_LOG_ERR("command line too long: %s", cmd);
    return 0;
}

extern "C" int UPDTShellStatus(const char *cmd) {
    if (cmd == nullptr) return -1;
    return UPDTExitStatus(system(cmd));
}
