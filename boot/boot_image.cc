// Boot images: backup of the boot partition's files to the data volume, installation of the
// patch's images with the partition's own checksum list, restore, and verification.
#include "boot/boot_image.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "lib/cksum/cksum.h"
#include "lib/core/file_create.h"
#include "lib/core/file_regular.h"
#include "lib/core/log.h"
#include "lib/core/shell_quote.h"
#include "updater/cmd.h"
#include "updater/settings.h"
#include "updater/version.h"

extern "C" const BootImage ORVABootImageTable[ORVA_BOOT_IMAGE_COUNT] = {
    {"zImage", "zImage", 0, 0, 1},     {"rd.gz", "rd.gz", 0, 0, 1},
    {"vendor", "vender", 0, 0, 0},     {"grub_cksum.orva", "grub_cksum.orva", 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0}, {"updater", "updater", 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0},   {"checksum.orva", "checksum.orva", 0, 0, 0},
};

namespace {

constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kChecksumList[] = "checksum.orva";

std::string Q(const std::string &text) { return OLIBCShellQuote(text); }

std::string Join(const std::string &a, const std::string &b) { return a + "/" + b; }

std::string BackupDir() { return Join(VolumePath, ORVA_BOOT_BACKUP_DIR); }

int Shell(const std::string &cmd) { return UPDTShellStatus(cmd.c_str()); }

std::string TempList() { return std::string("/tmp/") + kChecksumList + ".tmp"; }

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
            std::string copy = Join(kBootMount, image.source);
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

extern "C" int ORVABootBackupImages(const BootImage *images, int count) {
    if (Shell("/bin/mkdir -p -- " + Q(BackupDir())) != 0) {
        ORVA_LOG_ERR("fail to create %s.", ORVA_BOOT_BACKUP_DIR);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const BootImage &image = images[i];
        if (image.present != 1) continue;
        std::string cmd = "cp -f -- " + Q(Join(kBootMount, image.name)) + " " + Q(BackupDir());
        if (Shell(cmd) != 0 && image.required == 1) {
            ORVA_LOG_ERR("fail to backup images. %s", cmd.c_str());
            return -1;
        }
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
    if (!small_update) {
        if (!CreateTempList()) return -1;
    } else {
        (void)Shell("/bin/rm -f " + Q(TempList()));
    }
    for (int i = 0; i < count; ++i) {
        const BootImage &image = images[i];
        if (image.present != 1 || strcmp(image.name, kChecksumList) == 0) continue;
        bool remove = RemovedFromPartition(image);
        if (!remove && !small_update) {
            // The patch's list names the patch's files, so the entry is selected by the source
            // name: "vender" is listed as "vender", never as the partition's "vendor".
            // A name, not a pattern, is looked for.
            std::string grep = "/bin/grep -i -F -- " + Q(image.source) + " " + Q(kChecksumList) +
                               " >> " + Q(TempList());
            if (Shell(grep) != 0) {
                ORVA_LOG_ERR("Fail to get checksum. [%s]", grep.c_str());
                return -1;
            }
            ORVA_LOG_ERR("checksum generated by [%s]", grep.c_str());
        }
        std::string cmd;
        if (remove) {
            cmd = "/bin/rm -f -- " + Q(Join(kBootMount, image.source));
            ORVA_LOG_ERR("file [%s/%s] is being removed", kBootMount, image.source);
        } else {
            cmd = "/bin/cp -f -- " + Q(image.source) + " " + Q(kBootMount);
            ORVA_LOG_ERR("file [%s] is being copied to [%s]", image.source, kBootMount);
        }
        if (Shell(cmd) != 0) {
            ORVA_LOG_ERR("fail to install patch.");
            return -1;
        }
        ORVA_LOG_ERR("file [%s/%s] process done.", kBootMount, image.source);
    }
    if (!small_update) {
        std::string cmd = "/bin/cp -f " + Q(TempList()) + " " + Q(Join(kBootMount, kChecksumList));
        int r = UPDTExecute(cmd.c_str());
        if (r < 0) {
            ORVA_LOG_ERR("Cmd [%s] fail, ret = %d [%m]", cmd.c_str(), r);
            return -1;
        }
        ORVA_LOG_ERR("checksum file updated by [%s]", cmd.c_str());
    }
    int r = Shell("/bin/sync");
    if (r != 0) {
        ORVA_LOG_ERR("Cmd [%s] fail, ret = %d", "/bin/sync", r);
        return -1;
    }
    return 0;
}

extern "C" int ORVABootRestoreImages(const BootImage *images, int count) {
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const BootImage &image = images[i];
        if (image.present != 1) {
            ORVA_LOG_ERR("Skip restoring [%s]", image.name);
            continue;
        }
        ORVA_LOG_ERR("Restoring [%s]", image.name);
        std::string target = Join(kBootMount, image.name);
        std::string backup = Join(BackupDir(), image.name);
        int r;
        if (access(backup.c_str(), F_OK) == 0) {
            r = Shell("/bin/cp -f -- " + Q(backup) + " " + Q(target));
            ORVA_LOG_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(),
                         r);
        } else {
            r = unlink(target.c_str());
            ORVA_LOG_ERR("Removing file [%s], result[%d]", target.c_str(), r);
        }
        if (r != 0) {
            ORVA_LOG_ERR("Restore [%s] fail, remove it from orvaboot", image.name);
            result = -1;
        }
    }
    return result;
}

extern "C" int ORVABootVerifyPatch(const char *dir) {
    if (cksum_check_dir(dir) != CKSUM_OK) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "ORVABootVerifyPatch", __LINE__);
        return -1;
    }
    return 0;
}
