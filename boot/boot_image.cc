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

#include <string>
#include <vector>

#include "base/cmd.h"
#include "base/settings.h"
#include "base/version.h"
#include "boot/boot_lock.h"
#include "lib/cksum/cksum.h"
#include "lib/core/error.h"
#include "lib/core/file_create.h"
#include "lib/core/file_regular.h"
#include "lib/core/file_replace.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/shell_quote.h"

extern "C" const BootImage ORVABootImageTable[ORVA_BOOT_IMAGE_COUNT] = {
    {"zImage", "zImage", 0, 0, 1},     {"rd.gz", "rd.gz", 0, 0, 1},
    {"vendor", "vender", 0, 0, 0},     {"grub_cksum.orva", "grub_cksum.orva", 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0}, {"updater", "updater", 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0},   {CKSUM_LIST_NAME, CKSUM_LIST_NAME, 0, 0, 0},
};

namespace {

constexpr char kEfiBootDir[] = "EFI/boot";
// What the new list may take.
constexpr uint64_t kListRoom = 4096;
constexpr char kNoRoomMessage[] =
    "no room for the new copies beside the old ones: the atomic replacement is not possible, "
    "copying in place";

std::string Q(const std::string &text) { return OLIBCShellQuote(text); }

std::string Join(const std::string &a, const std::string &b) { return a + "/" + b; }

std::string BackupDir() { return Join(VolumePath, ORVA_BOOT_BACKUP_DIR); }

int Shell(const std::string &cmd) { return UPDTShellStatus(cmd.c_str()); }

std::string TempList() { return std::string("/tmp/") + CKSUM_LIST_NAME + ".tmp"; }

// The temporary list lies in world-writable /tmp under a fixed name: it is created afresh
// and exclusively, without following a link planted there, before the shell appends to it
// (the sticky bit keeps others from replacing it afterwards).
bool CreateTempList() {
    int fd = OLIBCFileCreateFresh(TempList().c_str(), 0644);
    if (fd < 0) {
        ORVA_LOG_ERR("Fail to get checksum. [%s: %m]", TempList().c_str());
        return false;
    }
    close(fd);
    return true;
}

bool RemovedFromPartition(const BootImage &image) {
    if (strcmp(image.source, "updater") == 0 || strcmp(image.source, "VERSION") == 0) return true;
    return strcmp(image.source, "hda1.tgz") == 0 && !EmmcBoot;
}

// Whether the mounted partition has room for bytes more beside what it holds.
bool RoomFor(uint64_t bytes) { return OLIBCFileReplaceRoom(ORVA_BOOT_MOUNT_POINT, bytes) == 1; }

std::string TempOf(const std::string &target) {
    char temp[4096];
    if (OLIBCFileReplaceTempPath(target.c_str(), temp, sizeof temp) != 0) return target;
    return temp;
}

void RemoveTemps(const std::vector<std::string> &targets) {
    for (const std::string &target : targets) unlink(TempOf(target).c_str());
}

void RemoveTemps(const std::vector<const BootImage *> &images) {
    std::vector<std::string> targets;
    for (const BootImage *image : images)
        targets.push_back(Join(ORVA_BOOT_MOUNT_POINT, image->name));
    RemoveTemps(targets);
}

// Makes the temporaries durable and renames them over their names, in order.
bool CommitCopies(const std::vector<std::string> &targets) {
    std::vector<const char *> paths;
    for (const std::string &target : targets) paths.push_back(target.c_str());
    if (OLIBCFileReplaceCommit(paths.data(), static_cast<int>(paths.size())) != 0) {
        ORVA_LOG_ERR("Failed to put the new copies in place [%m] " OERR_FMT, OERR_ARGS);
        return false;
    }
    return true;
}

// What the copy step of the installation leaves for the renames and the removals.
struct Copies {
    std::vector<std::string> targets;  // partition paths whose temporaries are written, list last
    std::vector<const BootImage *> removals;
    std::string list_cmd;
};

enum class InstallResult { kOk, kFailed, kNoRoom };

// Copies every new image, and the new list, onto the partition: beside the old ones under
// their temporary names (atomic), or over them. Greps the new list's entries as it goes.
InstallResult CopyImages(const BootImage *images, int count, bool small_update, bool atomic,
                         Copies *out) {
    if (!small_update) {
        if (!CreateTempList()) return InstallResult::kFailed;
    } else {
        (void)Shell("/bin/rm -f -- " + Q(TempList()));
    }
    auto no_room = [&] {
        RemoveTemps(out->targets);
        return InstallResult::kNoRoom;
    };
    for (int i = 0; i < count; ++i) {
        const BootImage &image = images[i];
        if (image.present != 1 || strcmp(image.name, CKSUM_LIST_NAME) == 0) continue;
        if (RemovedFromPartition(image)) {
            // Removed only once the new set is in place: until then the old list still
            // describes the partition.
            out->removals.push_back(&image);
            continue;
        }
        if (!small_update) {
            // The patch's list names the patch's files, so the entry is selected by the source
            // name: "vender" is listed as "vender", never as the partition's "vendor".
            // A name, not a pattern, is looked for.
            std::string grep = "/bin/grep -i -F -- " + Q(image.source) + " " + Q(CKSUM_LIST_NAME) +
                               " >> " + Q(TempList());
            if (Shell(grep) != 0) {
                ORVA_LOG_ERR("Fail to get checksum. [%s]", grep.c_str());
                if (atomic) RemoveTemps(out->targets);
                return InstallResult::kFailed;
            }
            ORVA_LOG_ERR("checksum generated by [%s]", grep.c_str());
        }
        std::string target = Join(ORVA_BOOT_MOUNT_POINT, image.source);
        std::string cmd = "/bin/cp -f -- " + Q(image.source) + " " +
                          Q(atomic ? TempOf(target) : ORVA_BOOT_MOUNT_POINT);
        ORVA_LOG_ERR("file [%s] is being copied to [%s]", image.source, ORVA_BOOT_MOUNT_POINT);
        if (Shell(cmd) != 0) {
            if (atomic) {
                out->targets.push_back(target);
                // Only a copy that ran out of room falls back to the copy in place.
                if (!RoomFor(image.size)) return no_room();
                RemoveTemps(out->targets);
            }
            ORVA_LOG_ERR("fail to install patch.");
            return InstallResult::kFailed;
        }
        if (atomic) out->targets.push_back(target);
        ORVA_LOG_ERR("file [%s/%s] process done.", ORVA_BOOT_MOUNT_POINT, image.source);
    }
    if (!small_update) {
        std::string list = Join(ORVA_BOOT_MOUNT_POINT, CKSUM_LIST_NAME);
        out->list_cmd = "/bin/cp -f -- " + Q(TempList()) + " " + Q(atomic ? TempOf(list) : list);
        int r = UPDTExecute(out->list_cmd.c_str());
        if (r < 0) {
            if (atomic) {
                out->targets.push_back(list);
                if (!RoomFor(kListRoom)) return no_room();
                RemoveTemps(out->targets);
            }
            ORVA_LOG_ERR("Cmd [%s] fail, ret = %d [%m]", out->list_cmd.c_str(), r);
            return InstallResult::kFailed;
        }
        if (atomic) {
            out->targets.push_back(list);
        } else {
            ORVA_LOG_ERR("checksum file updated by [%s]", out->list_cmd.c_str());
        }
    }
    return InstallResult::kOk;
}

}  // namespace

extern "C" int ORVABootInitPatch(BootImage *images, int count) {
    for (int i = 0; i < count; ++i) {
        BootImage &image = images[i];
        struct stat st;
        if (access(image.source, F_OK) != 0) {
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
        // A FIFO would block the copy with the partition half written; a device, socket, or
        // a link leading elsewhere on the appliance has no place on the partition.
        if (!OLIBCFileRegularWithin(image.source, ".")) {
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
    uint64_t needed = 0;
    for (int i = 0; i < count; ++i) {
        const BootImage &image = images[i];
        if (image.present == 1 && !RemovedFromPartition(image)) needed += image.size;
    }
    bool atomic = RoomFor(needed);
    if (!atomic) ORVA_LOG_ERR("%s", kNoRoomMessage);
    Copies copies;
    InstallResult result = CopyImages(images, count, small_update != 0, atomic, &copies);
    if (result == InstallResult::kNoRoom) {
        ORVA_LOG_ERR("%s", kNoRoomMessage);
        copies = Copies{};
        atomic = false;
        result = CopyImages(images, count, small_update != 0, false, &copies);
    }
    if (result != InstallResult::kOk) return -1;
    if (atomic) {
        // One sequence of renames with no child in between, the list last: until its rename
        // the partition's old list describes old images, after it the new list new ones.
        if (!CommitCopies(copies.targets)) {
            ORVA_LOG_ERR("fail to install patch.");
            return -1;
        }
        if (!small_update) ORVA_LOG_ERR("checksum file updated by [%s]", copies.list_cmd.c_str());
    }
    for (const BootImage *image : copies.removals) {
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

extern "C" int ORVABootRestoreImages(const BootImage *images, int count) {
    uint64_t needed = 0;
    for (int i = 0; i < count; ++i) {
        struct stat st;
        std::string backup = Join(BackupDir(), images[i].name);
        if (images[i].present == 1 && stat(backup.c_str(), &st) == 0) {
            needed += static_cast<uint64_t>(st.st_blocks) * 512;
        }
    }
    bool atomic = RoomFor(needed);
    if (!atomic) ORVA_LOG_ERR("%s", kNoRoomMessage);
    int result = 0;
    std::vector<const BootImage *> copied;
    std::vector<const BootImage *> removals;
    for (int i = 0; i < count; ++i) {
        const BootImage &image = images[i];
        if (image.present != 1) {
            ORVA_LOG_ERR("Skip restoring [%s]", image.name);
            continue;
        }
        ORVA_LOG_ERR("Restoring [%s]", image.name);
        std::string target = Join(ORVA_BOOT_MOUNT_POINT, image.name);
        std::string backup = Join(BackupDir(), image.name);
        if (access(backup.c_str(), F_OK) != 0) {
            removals.push_back(&image);
            continue;
        }
        if (atomic) {
            int r = Shell("/bin/cp -f -- " + Q(backup) + " " + Q(TempOf(target)));
            if (r == 0) {
                copied.push_back(&image);
                continue;
            }
            struct stat st;
            bool room = stat(backup.c_str(), &st) != 0 ||
                        RoomFor(static_cast<uint64_t>(st.st_blocks) * 512);
            unlink(TempOf(target).c_str());
            if (room) {
                // Not a matter of room: this image failed, the others still go back.
                ORVA_LOG_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(),
                             target.c_str(), r);
                ORVA_LOG_ERR("Restore [%s] fail, remove it from orvaboot", image.name);
                result = -1;
                continue;
            }
            RemoveTemps(copied);
            // Back to the start, in place: what was copied so far goes again.
            ORVA_LOG_ERR("%s", kNoRoomMessage);
            atomic = false;
            result = 0;
            copied.clear();
            removals.clear();
            i = -1;
            continue;
        }
        int r = Shell("/bin/cp -f -- " + Q(backup) + " " + Q(target));
        ORVA_LOG_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), r);
        if (r != 0) {
            ORVA_LOG_ERR("Restore [%s] fail, remove it from orvaboot", image.name);
            result = -1;
        }
    }
    if (atomic) {
        std::vector<std::string> targets;
        for (const BootImage *image : copied)
            targets.push_back(Join(ORVA_BOOT_MOUNT_POINT, image->name));
        int r = CommitCopies(targets) ? 0 : -1;
        for (const BootImage *image : copied) {
            ORVA_LOG_ERR("Copying file [%s] as [%s], result[%d]",
                         Join(BackupDir(), image->name).c_str(),
                         Join(ORVA_BOOT_MOUNT_POINT, image->name).c_str(), r);
            if (r != 0) {
                ORVA_LOG_ERR("Restore [%s] fail, remove it from orvaboot", image->name);
                result = -1;
            }
        }
    }
    for (const BootImage *image : removals) {
        std::string target = Join(ORVA_BOOT_MOUNT_POINT, image->name);
        int r = unlink(target.c_str());
        ORVA_LOG_ERR("Removing file [%s], result[%d]", target.c_str(), r);
        if (r != 0) {
            ORVA_LOG_ERR("Restore [%s] fail, remove it from orvaboot", image->name);
            result = -1;
        }
    }
    if (!removals.empty() && OLIBCFileSyncDir(ORVA_BOOT_MOUNT_POINT) != 0) {
        ORVA_LOG_ERR("Failed to sync %s [%m]", ORVA_BOOT_MOUNT_POINT);
        result = -1;
    }
    return result;
}

extern "C" int ORVABootRemoveLeftovers(const char *mount_point) {
    if (mount_point == nullptr) return -1;
    int removed = 0;
    for (const std::string &dir : {std::string(mount_point), Join(mount_point, kEfiBootDir)}) {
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
