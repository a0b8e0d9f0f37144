// Removal of staged and boot-partition files.
#include "updater/cleanup.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/cmd.h"
#include "base/settings.h"
#include "boot/boot_lock.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/shell_quote.h"

namespace {

// Paths and the remove command fit 4096 bytes.
constexpr size_t kLongCommandSize = 4096;

// Files are unlinked, while directories are handed to rm -rf, since unlink cannot remove a
// non-empty directory.
enum class Staged { kFile, kDirectory };
struct StagedItem {
    const char *name;
    Staged kind;
};
// What a failed update may have left on the data volume, in removal order.
constexpr StagedItem kStagedItems[] = {
    {UPDT_STAGED_ARCHIVE, Staged::kFile},       {UPDT_STAGED_ARCHIVE_GZ, Staged::kFile},
    {UPDT_STAGED_PACKAGES, Staged::kDirectory}, {UPDT_STAGED_INDEXDB, Staged::kFile},
    {UPDT_STAGED_HDPACK_IMAGE, Staged::kFile},  {UPDT_FIRMWARE_TOOL, Staged::kDirectory},
};

}  // namespace

extern "C" void UPDTRemoveStagedFiles(void) {
    for (const StagedItem &item : kStagedItems) {
        char path[kLongCommandSize];
        snprintf(path, sizeof path, "%s/%s", VolumePath, item.name);
        // An absent item is skipped without logging, so a run with nothing staged writes nothing
        // to the log.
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
    // The boot partition is opened here for this removal only, and every return below leaves
    // through this object's scope.
    orva::BootPartitionMount boot;
    if (!boot.Mount()) {
        // The failed mount has already given the lock back: nothing to close.
        ORVA_LOG_ERR("Failed to mount boot partition");
        return -1;
    }
    int result = 0;
    const std::string path = std::string(ORVA_BOOT_MOUNT_POINT) + "/" + name;
    // A path of 4096 bytes or more, or a file that is not there, leaves result at 0, so a missing
    // file counts as removed.
    if (path.size() < kLongCommandSize && access(path.c_str(), F_OK) == 0) {
        // The path is quoted because system() hands the whole line to the shell.
        const std::string cmd = "/bin/rm -f " + OLIBCShellQuote(path);
        if (!UPDTCommandFits(cmd.c_str(), kLongCommandSize)) {
            result = -1;
        } else {
            const int raw = system(cmd.c_str());
            const int status = UPDTExitStatus(raw);
            if (status != 0) {
                ORVA_LOG_ERR("Failed to remove file:%s, Err[%d]", path.c_str(), status);
                // The raw system() status is returned, not the exit code. For example, rm exiting
                // with 1 gives 256 under the usual wait-status encoding, which is positive and so,
                // as the header says, not a failure.
                result = raw;
            }
        }
    }
    return result;
}
