// The default update run: checks, the flash update of the boot partition with its retries and
// rollback, the factory partition and BIOS, staging, and the end of the run.
#include "updater/update_run.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/cmd.h"
#include "base/progress.h"
#include "base/settings.h"
#include "boot/bios.h"
#include "boot/boot_backup.h"
#include "boot/boot_image.h"
#include "boot/boot_lock.h"
#include "boot/factory.h"
#include "lib/ccc/ccc.h"
#include "lib/core/error.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/proc.h"
#include "lib/core/shell_quote.h"
#include "lib/core/sz_list.h"
#include "lib/ha/ha.h"
#include "lib/service/service.h"
#include "lib/storage/sysinfo.h"
#include "updater/cleanup.h"
#include "updater/space.h"

namespace {

constexpr char kManutil[] = "updater_manutil";
constexpr char kNoFlash[] = "noflashupdate";
constexpr char kBootScript[] = "uboot_do_upd.sh";
constexpr char kFactoryMarker[] = ".update_orvaboot1";
constexpr const char *kOutdatedToolArchives[] = {"i211Tools.tgz", "i211-tools.txz",
                                                 "realtek-r8168-pg-tools.txz"};
constexpr int kVerifyAttempts = 5;
constexpr unsigned kRemountPauseSeconds = 5;
constexpr char kCongratulations[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
// The build whose failed updates leave the upgrade stop reason on package services.
constexpr char kStopReasonBuild[] = "7135";
constexpr char kStopReason[] = "kor-upgrade";

bool InPatchDir(const char *name) {
    std::string path = std::string(PatchDir) + "/" + name;
    return access(path.c_str(), F_OK) == 0;
}

// Removes the "kor-upgrade" stop reason from the custom list of every package service.
void ResetServiceStopReasons() {
    SzList *services = OLIBCSzListAlloc(1024);
    SzList *custom = OLIBCSzListAlloc(1024);
    if (services == nullptr || custom == nullptr) {
        ORVA_LOG_ERR("Failed to alloc list " OERR_FMT, OERR_ARGS);
    } else if (OLIBCServiceEnum(&services) < 0) {
        ORVA_LOG_ERR("Failed to enum service " OERR_FMT, OERR_ARGS);
    } else {
        for (int i = 0; i < services->count; ++i) {
            const char *service = OLIBCSzListGet(services, i);
            if (service == nullptr || OLIBCServiceIsPackage(service) != 1) continue;
            OLIBCSzListReset(custom);
            if (OLIBCServiceCfgConfigInfoGet(service, OLIBC_SVC_INFO_CUSTOM, &custom) < 0) {
                ORVA_LOG_ERR("Failed to get info of %s " OERR_FMT, service, OERR_ARGS);
                continue;
            }
            int at = OLIBCSzListFind(custom, kStopReason);
            if (at < 0) continue;
            if (OLIBCSzListRemove(custom, at) == nullptr ||
                OLIBCServiceCfgConfigInfoSet(service, OLIBC_SVC_INFO_CUSTOM, custom) < 0) {
                ORVA_LOG_ERR("Failed to reset %s " OERR_FMT, service, OERR_ARGS);
            }
        }
    }
    OLIBCSzListFree(services);
    OLIBCSzListFree(custom);
}

// How the flash step ended: done, or failed with the run's code, the boot partition then
// rolled back or left as it is.
struct FlashResult {
    int code = 0;
    bool roll_back = false;

    static FlashResult Done() { return {}; }
    static FlashResult Fail(int code) { return {code, false}; }
    static FlashResult FailAndRollBack(int code) { return {code, true}; }
    bool done() const { return code == 0; }
};

class UpdateRun {
  public:
    UpdateRun(const char *program_path, const UPDTRunOptions &options)
        : program_path_(program_path != nullptr ? program_path : ""), opt_(options) {}

    int Run() {
        if (!OpenSavedDir()) {
            result_ = UPDT_RESULT_OPEN_CWD;
            return Finish();
        }
        if (!EnterPatchDir(true)) return Fail(UPDT_RESULT_CHDIR);
        if (int code = Checks(); code != 0) return Fail(code);
        if (InPatchDir(kNoFlash)) {
            ORVA_LOG_ERR("==== Skip flash update ====");
            skip_flash_ = true;
        } else if (FlashResult flash = FlashUpdate(); !flash.done()) {
            if (flash.code == UPDT_RESULT_OPEN_CWD) {
                // No directory handle to return to.
                result_ = flash.code;
                return Finish();
            }
            return flash.roll_back ? FailAndRollback(flash.code) : Fail(flash.code);
        }
        stage_ = 'C';
        if (int code = UPDTStage(&opt_, &patch_); code != 0) return FailAndRollback(code);
        UPDTPostAction();
        stage_ = opt_.final_letter_s ? 'S' : 'R';
        UPDTProgress(stage_, 0);
        ORVA_LOG_ERR("%s", kCongratulations);
        UPDTLog(kCongratulations);
        result_ = 0;
        RemoveBackupDir();
        return ReturnAndFinish();
    }

  private:
    bool small() const { return opt_.small_update != 0; }
    bool group() const { return GroupUpdate != 0; }

    bool OpenSavedDir() {
        saved_dir_.Reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!saved_dir_) {
            int err = errno;
            ORVA_LOG_ERR("fail to open current directory. errno=%d, %s", err, strerror(err));
            return false;
        }
        return true;
    }

    // The patch lies next to the program. The first time the directory comes from the
    // program's path; the second time from the absolute path found then, so that a program
    // started by a relative path finds the same directory again.
    bool EnterPatchDir(bool first) {
        if (first) {
            char path[UPDT_PATCH_DIR_SIZE];
            snprintf(path, sizeof path, "%.255s", program_path_.c_str());
            char *slash = strrchr(path, '/');
            if (slash != nullptr) {
                *slash = '\0';
                snprintf(PatchDir, sizeof PatchDir, "%s", path);
            } else {
                snprintf(PatchDir, sizeof PatchDir, "%s/upd@te", VolumePath);
            }
        }
        if (chdir(PatchDir) != 0) {
            int err = errno;
            ORVA_LOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
            return false;
        }
        if (getcwd(PatchDir, sizeof PatchDir) == nullptr) {
            int err = errno;
            ORVA_LOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
            return false;
        }
        return true;
    }

    int SmallUpdateModelCheck() {
        SystemVersionInfo system{};
        int code = 0;
        bool ok = false;
        if (UPDTGetSystemVersion("/", &system, &code) == 0) {
            std::string version = std::string(PatchDir) + "/" + UPDT_PATCH_VERSION_NAME;
            struct stat st;
            char unique[129] = "";
            if (stat(version.c_str(), &st) != 0 || st.st_size == 0 ||
                (st.st_mode & 0xF100) != 0x8100) {
                ORVA_LOG_ERR("the file [%s] is not exist", version.c_str());
            } else if (OLIBCFileGetKeyValue(version.c_str(), "unique", unique, sizeof unique, 0) <
                       1) {
                ORVA_LOG_ERR("Fail to Read Patch Unique");
            } else if (strncmp(system.unique, unique, 128) != 0) {
                ORVA_LOG_ERR("Org Unique = [%s], New Unique=[%s]", system.unique, unique);
            } else {
                ok = true;
            }
        }
        if (!ok) {
            ORVA_LOG_ERR("fail to analyze smallupdate Unique");
            return UPDT_RESULT_MODEL;
        }
        return 0;
    }

    int Checks() {
        if (!small() && !group()) {
            int code = CheckPackageSize(NetworkInstall, &patch_);
            if (code != 0) {
                int err = errno;
                ORVA_LOG_ERR("fail to analyze, error = %d, %s", code, strerror(err));
                return code;
            }
        } else if (small()) {
            if (int code = SmallUpdateModelCheck(); code != 0) return code;
        }
        // With the high-availability cluster running, its pre-update hook prepares the
        // virtualization cluster instead.
        if (CCCIsRunning() == 1 && !HAIsRunning()) {
            int code = CCCPrepareResultToCode(CCCUpgradePrepare());
            if (code != 0) {
                ORVA_LOG_ERR("fail to analyze ccc, error = %d", code);
                return code;
            }
        }
        if (InPatchDir(kManutil)) {
            std::string path = std::string(PatchDir) + "/" + kManutil;
            ORVA_LOG_ERR("%s exist, execute %s", kManutil, kManutil);
            if (OLIBCExec(path.c_str(), PatchDir, VolumePath, nullptr) != 0) {
                ORVA_LOG_ERR("Fail to execute %s", path.c_str());
            }
        }
        return 0;
    }

    // Runs the boot-loader script of the patch; only a shell that cannot start is a failure.
    bool BootLoaderScript() {
        if (!InPatchDir(kBootScript)) {
            ORVA_LOG_ERR("%s(%d): Skip bootloader update, no %s exists",
                         "ORVARedBootUpdCheckAndApply", __LINE__, kBootScript);
            return true;
        }
        std::string cmd = std::string("/bin/sh ") + kBootScript + (group() ? " -g" : "");
        if (system(cmd.c_str()) == -1) {
            ORVA_LOG_ERR("%s(%d):Execute %s Error", "ORVARedBootUpdCheckAndApply", __LINE__,
                         cmd.c_str());
            ORVA_LOG_ERR("fail to check if the uboot update is needed");
            return false;
        }
        return true;
    }

    FlashResult FlashUpdate() {
        ORVA_LOG_ERR("==== Start flash update ====");
        ORVA_LOG_ERR("This is X86 platform");
        for (const char *archive : kOutdatedToolArchives) {
            if (UPDTRemoveBootFile(archive) < 0) return FlashResult::Fail(UPDT_RESULT_FLASH);
        }
        for (int i = 0; i < ORVA_BOOT_IMAGE_COUNT; ++i) images_[i] = ORVABootImageTable[i];
        ORVA_LOG_ERR("The OrvaBoot partitions exist.");
        if (!OpenSavedDir()) return FlashResult::Fail(UPDT_RESULT_OPEN_CWD);
        if (!EnterPatchDir(false)) return FlashResult::Fail(UPDT_RESULT_CHDIR);

        UPDTProgress('A', 10);
        UPDTProgress('P', 0);
        stage_ = 'P';
        if (!BootLoaderScript()) return FlashResult::Fail(UPDT_RESULT_PREPARE);
        // Every return below gives the partition and the boot lock back.
        orva::BootPartitionMount boot;
        if (!boot.Mount()) {
            ORVA_LOG_ERR("fail to unlock boot partition");
            return FlashResult::Fail(UPDT_RESULT_FLASH);
        }
        UPDTProgress('P', 10);
        if (ORVABootInitPatch(images_, ORVA_BOOT_IMAGE_COUNT) != 0) {
            ORVA_LOG_ERR("fail to initialize patch info");
            return FlashResult::Fail(UPDT_RESULT_PREPARE);
        }
        UPDTProgress('P', 30);
        if (!group()) {
            // Durable and marked before the first change to the partition (boot_backup.h).
            if (ORVABootBackupImages(images_, ORVA_BOOT_IMAGE_COUNT) != 0) {
                ORVA_LOG_ERR("failed to backup images");
                return FlashResult::Fail(UPDT_RESULT_BACKUP);
            }
            backup_taken_ = true;
        }
        UPDTProgress('P', 40);
        for (int attempt = 0;; ++attempt) {
            if (ORVABootInstallImages(images_, ORVA_BOOT_IMAGE_COUNT, small() ? 1 : 0) != 0) {
                ORVA_LOG_ERR("failed to install images");
                if (!group()) RestoreAtOnce();
                return FlashResult::Fail(UPDT_RESULT_INSTALL);
            }
            UPDTProgress('P', 60);
            if (small()) {
                // A small update does not verify: the set it installed is the one to keep.
                if (!DropMark()) return FlashResult::Fail(UPDT_RESULT_FLASH);
                break;
            }
            // Verify what the partition really holds, not what the page cache remembers: only
            // a filesystem that was really unmounted forgets it. Mounted again over one still
            // there, it would not.
            if (!boot.Unmount() || orva::BootMountPointInUse()) {
                ORVA_LOG_ERR("fail to unmount %s before the verification: not verifying",
                             ORVA_BOOT_MOUNT_POINT);
                skip_flash_ = false;
                return FlashResult::FailAndRollBack(UPDT_RESULT_FLASH);
            }
            sleep(kRemountPauseSeconds);
            if (!boot.Mount()) {
                ORVA_LOG_ERR("fail to unlock boot partition");
                return FlashResult::Fail(UPDT_RESULT_FLASH);
            }
            if (ORVABootVerifyPatch(ORVA_BOOT_MOUNT_POINT) == 0) {
                if (!DropMark()) return FlashResult::Fail(UPDT_RESULT_FLASH);
                break;
            }
            ORVA_LOG_ERR("failed to verify images, retry %d", attempt);
            if (group()) return FlashResult::Fail(UPDT_RESULT_FLASH);
            if (attempt + 1 == kVerifyAttempts) {
                skip_flash_ = false;
                return FlashResult::FailAndRollBack(UPDT_RESULT_FLASH);
            }
        }
        UPDTProgress('P', 70);
        if (!boot.Unmount()) ORVA_LOG_ERR("fail to lock boot partition");
        UPDTProgress('P', 80);
        int flag = 0;
        if (ORVAFactoryPartitionUpdate(&flag) != 0) {
            ORVA_LOG_ERR("fail to upgrade factory partition");
            return FlashResult::FailAndRollBack(UPDT_RESULT_FLASH);
        }
        if (group() && InPatchDir(kFactoryMarker) && ORVAFactorySpecialUpdate() != 0) {
            ORVA_LOG_ERR("fail to specially upgrade factory partition");
            return FlashResult::FailAndRollBack(UPDT_RESULT_FLASH);
        }
        if (ORVABiosUpdate() == -1) {
            ORVA_LOG_ERR("fail to upgrade BIOS");
            return FlashResult::FailAndRollBack(UPDT_RESULT_FLASH);
        }
        UPDTProgress('P', 100);
        ORVA_LOG_ERR("==== Finish flash update ====");
        skip_flash_ = false;
        return FlashResult::Done();
    }

    int Fail(int code) {
        result_ = code;
        return ReturnAndFinish();
    }

    // The partition holds a whole set of its own again: the new one (verified, unless a small
    // update), or the old one put back. The backup is no longer the last good set; without
    // this the next run would keep it. False (logged) when the mark stays: the run must not
    // report success with it, and the next run keeps the backup and puts its set back.
    bool DropMark() {
        if (ORVABootBackupUnmark() != 0) {
            ORVA_LOG_ERR("fail to unmark %s", orva::BootBackupDir().c_str());
            return false;
        }
        return true;
    }

    // The restore right after a failed installation. Only a restore that succeeded ends the
    // backup's part as the last good set.
    void RestoreAtOnce() {
        if (!Restore()) {
            ORVA_LOG_ERR("fail to restore images: keeping %s as the last good set",
                         orva::BootBackupDir().c_str());
            return;
        }
        (void)DropMark();
    }

    // Puts the boot partition back as it was before the run and removes what was staged.
    int FailAndRollback(int code) {
        result_ = code;
        if (skip_flash_ || group()) {
            RemoveBackupDir();
            return ReturnAndFinish();
        }
        orva::BootPartitionMount boot;
        if (!boot.Mount()) {
            // Without the partition the backup is all that is left: keep it, and its mark.
            ORVA_LOG_ERR("fail to rollback flash (mount)");
            return ReturnAndFinish();
        }
        // The restore changes the partition: an interruption must leave the backup kept. Without
        // the mark it would not be, so the partition is not changed: it keeps the set this run
        // verified (the mark went only then), which the next run takes as the set before it.
        if (ORVABootBackupMark() != 0) {
            ORVA_LOG_ERR("fail to rollback flash (mark)");
            return ReturnAndFinish();
        }
        bool restored = Restore();
        if (!restored) ORVA_LOG_ERR("fail to rollback flash (restore)");
        if (!boot.Unmount()) ORVA_LOG_ERR("fail to rollback flash (unmount)");
        UPDTRemoveStagedFiles();
        if (!restored) {
            // Some of its writes may not be on the device: the backup is still the only
            // good set, and the next run must find it marked.
            ORVA_LOG_ERR("the restore failed: keeping %s as the last good set",
                         orva::BootBackupDir().c_str());
            return ReturnAndFinish();
        }
        RemoveBackupDir();
        return ReturnAndFinish();
    }

    // Restores the mounted partition from the backup, by its manifest.
    bool Restore() const { return ORVABootRestoreImages(images_, ORVA_BOOT_IMAGE_COUNT) == 0; }

    void RemoveBackupDir() {
        const std::string dir = orva::BootBackupDir();
        const char *path = dir.c_str();
        if (!backup_taken_ && ORVABootBackupMarked() != 0) {
            // Left by an interrupted run that was changing the partition; this run never
            // touched the partition (no flash update) or took no backup (group update). A mark
            // that cannot be read is kept as well.
            ORVA_LOG_ERR("keeping %s: the last good set of an interrupted update", path);
            return;
        }
        // The mark goes first: a power cut in the middle of the removal must not leave a
        // partial backup that claims to be the last good set.
        int r = ORVABootBackupUnmark() == 0 ? ORVABootBackupRemove() : -1;
        if (r != 0) ORVA_LOG_ERR("fail to remove %s [%d]", path, r);
    }

    int ReturnAndFinish() {
        if (fchdir(saved_dir_.Get()) != 0) result_ = UPDT_RESULT_RETURN_CWD;
        saved_dir_.Reset();
        return Finish();
    }

    int Finish() {
        if (result_ == 0) {
            UPDTProgress(stage_, 0);
            return 0;
        }
        char build[16] = "";
        if (OLIBCFileGetKeyValue(ORVA_VERSION_FILE, "buildnumber", build, sizeof build, 0) < 0) {
            ORVA_LOG_ERR("Failed to get build number " OERR_FMT, OERR_ARGS);
        }
        if (strcmp(build, kStopReasonBuild) == 0) {
            ORVA_LOG_ERR("Start reset reason for v.%s ", build);
            ResetServiceStopReasons();
        } else {
            ORVA_LOG_ERR("No need to reset reason for v.%s ", build);
        }
        char text[128];
        snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", result_);
        ORVA_LOG_ERR("%s", text);
        UPDTLog(text);
        UPDTProgress(stage_, -result_);
        return result_;
    }

    std::string program_path_;
    UPDTRunOptions opt_;
    orva::UniqueFd saved_dir_;
    int result_ = 0;
    char stage_ = 'A';
    bool skip_flash_ = false;
    bool backup_taken_ = false;  // this run took the backup, or kept the marked one
    PatchVersionInfo patch_{};
    BootImage images_[ORVA_BOOT_IMAGE_COUNT] = {};
};

}  // namespace

extern "C" int UPDTUpdateRun(const char *program_path, const UPDTRunOptions *options) {
    UpdateRun run(program_path, *options);
    return run.Run();
}
