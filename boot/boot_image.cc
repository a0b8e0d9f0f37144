// Boot images: backup of the boot partition's files to the data volume, installation of the
// patch's images with the partition's own checksum list, restore, and verification.
#include "boot/boot_image.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/cmd.h"
#include "base/settings.h"
#include "base/version.h"
#include "boot/boot_backup.h"
#include "boot/boot_lock.h"
#include "boot/boot_set.h"
#include "boot/boot_shell.h"
#include "lib/cksum/cksum.h"
#include "lib/core/error.h"
#include "lib/core/file_create.h"
#include "lib/core/file_regular.h"
#include "lib/core/file_replace.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/tmp_names.h"

extern "C" const BootImage ORVABootImageTable[ORVA_BOOT_IMAGE_COUNT] = {
    {"zImage", "zImage", 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 1},
    {"vendor", "vender", 0, 0, 0},
    {"grub_cksum.orva", "grub_cksum.orva", 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0},
    {"updater", "updater", 0, 0, 0},
    {UPDT_PATCH_VERSION_NAME, UPDT_PATCH_VERSION_NAME, 0, 0, 0},
    {CKSUM_LIST_NAME, CKSUM_LIST_NAME, 0, 0, 0},
};

namespace {

// What the new list may take.
constexpr unsigned long long kListRoom = 4096;

using orva::boot::Join;
using orva::boot::Q;
using orva::boot::Shell;

std::string TempList() { return orva::tmp::kBootList; }

// The temporary list lies in world-writable /tmp under a fixed name: it is created afresh
// and exclusively, without following a link planted there, before the shell appends to it
// (the sticky bit keeps others from replacing it afterwards).
bool CreateTempList() {
    // Empty: closing it loses nothing.
    orva::UniqueFd fd(OLIBCFileCreateFresh(TempList().c_str(), 0644));
    if (!fd) {
        ORVA_LOG_ERR("Fail to get checksum. [%s: %m]", TempList().c_str());
        return false;
    }
    return true;
}

bool RemovedFromPartition(const BootImage &image) {
    if (strcmp(image.source, "updater") == 0 ||
        strcmp(image.source, UPDT_PATCH_VERSION_NAME) == 0) {
        return true;
    }
    return strcmp(image.source, "hda1.tgz") == 0 && !EmmcBoot;
}

}  // namespace

extern "C" int ORVABootInitPatch(BootImage *images, int count) {
    for (int i = 0; i < count; ++i) {
        BootImage &image = images[i];
        struct stat st;
        if (access(image.source, F_OK) != 0) {
            // A link that leads nowhere is no missing image but a broken patch.
            if (lstat(image.source, &st) == 0) {
                ORVA_LOG_ERR("%s is not a regular file of the patch", image.source);
                return -1;
            }
            image.present = 0;
            if (image.required == 1) {
                ORVA_LOG_ERR("Lake of %s for upgrade", image.source);
                return -1;
            }
            std::string copy = Join(ORVA_BOOT_MOUNT_POINT, image.source);
            if (stat(copy.c_str(), &st) == 0) {
                image.size = static_cast<uint64_t>(st.st_blocks) * 512;
            } else if (errno == ENOENT) {
                image.size = 0;
            } else {
                ORVA_LOG_ERR("Failed to stat file %s", copy.c_str());
                return -1;
            }
            continue;
        }
        if (stat(image.source, &st) != 0) {
            // This message carries the operation's name and line instead of the file's.
            syslog(LOG_ERR, "%s(%d): failed to stat file %s", "ORVABootInitPatch", __LINE__,
                   image.source);
            return -1;
        }
        // What is copied onto the partition must be one of the patch's regular files: a FIFO
        // would block the copy with the partition half written; a device, a socket, or a link
        // leading elsewhere on the appliance has no place there. What only goes from the
        // partition is never copied: any regular file, wherever a link leads, is harmless.
        bool regular = RemovedFromPartition(image) ? S_ISREG(st.st_mode)
                                                   : OLIBCFileRegularWithin(image.source, ".") == 1;
        if (!regular) {
            ORVA_LOG_ERR("%s is not a regular file of the patch", image.source);
            return -1;
        }
        image.present = 1;
        image.size = static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return 0;
}

extern "C" int ORVABootInstallImages(const BootImage *images, int count, int small_update) {
    SystemVersionInfo system{};
    PatchVersionInfo patch{};
    int code = 0;
    if (UPDTGetSystemVersion("/", &system, &code) != 0) {
        ORVA_LOG_ERR("Failed to get sys (/) info");
        return code;
    }
    if (UPDTGetPatchVersion(PatchDir, &patch, &code) != 0) {
        ORVA_LOG_ERR("Failed to get patch (%s) info", PatchDir);
        return code;
    }
    const bool full = small_update == 0;
    // The set: every new image, then the new list; the files the new set drops go once it is
    // in place, because until then the old list still describes the partition.
    std::vector<const BootImage *> copies;
    std::vector<const BootImage *> removals;
    std::vector<std::string> targets;
    std::vector<unsigned long long> sizes;  // of the new files, as the partition stores them
    for (int i = 0; i < count; ++i) {
        const BootImage &image = images[i];
        if (image.present != 1 || strcmp(image.name, CKSUM_LIST_NAME) == 0) continue;
        if (RemovedFromPartition(image)) {
            removals.push_back(&image);
            continue;
        }
        struct stat st;
        if (stat(image.source, &st) != 0) {
            ORVA_LOG_ERR("Failed to stat file %s", image.source);
            return -1;
        }
        copies.push_back(&image);
        targets.push_back(Join(ORVA_BOOT_MOUNT_POINT, image.source));
        sizes.push_back(static_cast<unsigned long long>(st.st_size));
    }
    const std::string list = Join(ORVA_BOOT_MOUNT_POINT, CKSUM_LIST_NAME);
    if (full) {
        targets.push_back(list);
        sizes.push_back(kListRoom);
    }
    orva::FileSet set(targets);
    if (!orva::PlanBootSetOverBackup(set, sizes)) return -1;
    const bool atomic = set.mode() == orva::FileSet::Mode::kAtomic;

    if (full) {
        if (!CreateTempList()) return -1;
    } else {
        (void)Shell("/bin/rm -f -- " + Q(TempList()));
    }
    for (size_t k = 0; k < copies.size(); ++k) {
        const BootImage &image = *copies[k];
        if (full) {
            // The patch's list names the patch's files, so the entry is selected by the source
            // name: "vender" is listed as "vender", never as the partition's "vendor".
            // A name, not a pattern, is looked for.
            std::string grep = "/bin/grep -i -F -- " + Q(image.source) + " " + Q(CKSUM_LIST_NAME) +
                               " >> " + Q(TempList());
            if (Shell(grep) != 0) {
                ORVA_LOG_ERR("Fail to get checksum. [%s]", grep.c_str());
                return -1;
            }
            ORVA_LOG_ERR("checksum generated by [%s]", grep.c_str());
        }
        ORVA_LOG_ERR("file [%s] is being copied to [%s]", image.source, ORVA_BOOT_MOUNT_POINT);
        orva::FileSet::Outcome outcome =
            set.Stage(targets[k], [&image](const std::string &destination) {
                return Shell("/bin/cp -f -- " + Q(image.source) + " " + Q(destination));
            });
        if (outcome == orva::FileSet::Outcome::kNotDurable) {
            ORVA_LOG_ERR("Failed to sync %s [%m]", targets[k].c_str());
        }
        if (outcome != orva::FileSet::Outcome::kDone) {
            ORVA_LOG_ERR("fail to install patch.");
            return -1;
        }
        ORVA_LOG_ERR("file [%s/%s] process done.", ORVA_BOOT_MOUNT_POINT, image.source);
    }
    std::string list_cmd;
    if (full) {
        int r = 0;
        orva::FileSet::Outcome outcome = set.Stage(list, [&](const std::string &destination) {
            list_cmd = "/bin/cp -f -- " + Q(TempList()) + " " + Q(destination);
            return r = UPDTExecute(list_cmd.c_str());
        });
        if (outcome == orva::FileSet::Outcome::kWriteFailed) {
            ORVA_LOG_ERR("Cmd [%s] fail, ret = %d [%m]", list_cmd.c_str(), r);
            return -1;
        }
        if (outcome != orva::FileSet::Outcome::kDone) {
            ORVA_LOG_ERR("Failed to sync %s [%m]", list.c_str());
            return -1;
        }
        if (!atomic) ORVA_LOG_ERR("checksum file updated by [%s]", list_cmd.c_str());
    }
    // One sequence of renames with no child in between, the list last: until its rename the
    // partition's old list describes old images, after it the new list new ones.
    if (set.Commit() != 0) {
        orva::LogBootSetCommitFailure(set);
        ORVA_LOG_ERR("fail to install patch.");
        return -1;
    }
    if (atomic && full) ORVA_LOG_ERR("checksum file updated by [%s]", list_cmd.c_str());
    for (const BootImage *image : removals) {
        ORVA_LOG_ERR("file [%s/%s] is being removed", ORVA_BOOT_MOUNT_POINT, image->source);
        if (Shell("/bin/rm -f -- " + Q(Join(ORVA_BOOT_MOUNT_POINT, image->source))) != 0) {
            ORVA_LOG_ERR("fail to install patch.");
            return -1;
        }
        ORVA_LOG_ERR("file [%s/%s] process done.", ORVA_BOOT_MOUNT_POINT, image->source);
    }
    int r = Shell("/bin/sync");
    if (r != 0) {
        ORVA_LOG_ERR("Cmd [%s] fail, ret = %d", "/bin/sync", r);
        return -1;
    }
    return 0;
}

extern "C" int ORVABootRemoveLeftovers(const char *mount_point) {
    if (mount_point == nullptr) return -1;
    int removed = 0;
    for (const std::string &dir :
         {std::string(mount_point), Join(mount_point, ORVA_BOOT_EFI_DIR)}) {
        if (access(dir.c_str(), F_OK) != 0) continue;
        int r = OLIBCFileReplaceSweep(dir.c_str());
        if (r < 0) {
            ORVA_LOG_ERR("Failed to remove unfinished copies in %s " OERR_FMT, dir.c_str(),
                         OERR_ARGS);
            return -1;
        }
        if (r > 0) ORVA_LOG_ERR("Removed %d unfinished copies in %s", r, dir.c_str());
        removed += r;
    }
    return removed;
}

extern "C" int ORVABootVerifyPatch(const char *dir) {
    if (cksum_check_dir(dir) != CKSUM_OK) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "ORVABootVerifyPatch", __LINE__);
        return -1;
    }
    return 0;
}
