// The staging stage: the recover patch on the system partition for a later system migration,
// the new system archive and its companions on the data volume, and the post-action that
// dumps the databases of old systems.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/cmd.h"
#include "base/progress.h"
#include "base/settings.h"
#include "disk/disk.h"
#include "lib/cksum/cksum.h"
#include "lib/core/error.h"
#include "lib/core/file_create.h"
#include "lib/core/file_replace.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/proc.h"
#include "lib/core/shell_quote.h"
#include "lib/core/tmp_names.h"
#include "lib/storage/sysinfo.h"
#include "updater/cleanup.h"
#include "updater/space.h"
#include "updater/staging_internal.h"
#include "updater/update_run.h"

namespace {

constexpr char kSystemArchive[] = "hda1.tgz";
constexpr char kFirmwareTool[] = UPDT_FIRMWARE_TOOL;
constexpr const char *kDumpScript = orva::tmp::kDumpScript;
// The last build whose database format the new system cannot read.
constexpr long kLastOldDatabaseBuild = 5873;
constexpr int kPatchRows = 32;
// cp and the like in the patch directory: the standard fork flags without the change to "/".
constexpr int kForkFlagsInCwd = 0xab;

std::string Q(const std::string &text) { return OLIBCShellQuote(text); }

std::string InPatch(const char *name) { return std::string(PatchDir) + "/" + name; }
std::string OnVolume(const char *name) { return std::string(VolumePath) + "/" + name; }

int Shell(const std::string &cmd) { return UPDTShellStatus(cmd.c_str()); }

bool Searchable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// Removes an earlier copy of the firmware tool from the volume.
void RemoveVolumeFirmwareTool() {
    std::string old = OnVolume(kFirmwareTool);
    if (access(old.c_str(), F_OK) != 0) return;
    if (OLIBCExec("/bin/rm", "-rf", "--", old.c_str(), nullptr) != 0) {
        ORVA_LOG_ERR("remove %s fail [%m]", old.c_str());
    }
}

// A patch entry the migration backup may copy: a regular file, or the firmware tool's
// directory. The listing takes nothing else, but the entry may have been replaced since; a
// FIFO, device, socket or link is never copied into the recover patch.
bool BackupCandidate(const char *name) {
    struct stat st;
    if (lstat(name, &st) != 0) return false;
    return S_ISREG(st.st_mode) || (S_ISDIR(st.st_mode) && strcmp(name, kFirmwareTool) == 0);
}

// The patch files, copied with their checksum entries to the system partition, so that a
// later system migration finds a verified patch there. True when the copy is complete.
bool MigrationBackup() {
    // Unmounted on every return below once the mount was tried, a failed one included.
    orva::RootPartitionMount root;
    char rows[kPatchRows][UPDT_PATH_ROW_SIZE] = {};
    int count = 0;
    if (UPDTGetPatchFileNames(".", rows, sizeof rows, &count) != 0) {
        ORVA_LOG_ERR("fail to get system patch file names");
        return false;
    }
    char device[32] = "";
    if (disk_sys_device_path_get(device, sizeof device) != 0 || !root.Mount(device)) {
        ORVA_LOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return false;
    }
    char target[1024];
    snprintf(target, sizeof target, "%s%s", UPDT_ROOT_MOUNT_POINT, UPDT_RECOVER_PATCH_DIR);
    struct statfs fs;
    if (statfs(UPDT_ROOT_MOUNT_POINT, &fs) != 0) {
        ORVA_LOG_ERR("failed to statfs %s", UPDT_ROOT_MOUNT_POINT);
        ORVA_LOG_ERR("not enough space for backup orva image.");
        return false;
    }
    UPDTMigrationBackupEstimate(".", static_cast<uint64_t>(fs.f_bavail) * fs.f_bsize);

    int status = Shell("/bin/rm -rf -- " + Q(target));
    if (status != 0) {
        ORVA_LOG_ERR("fail to clear orva boot folder (%s). WEXITSTATUS()=%d", target, status);
    }
    status = Shell("/bin/mkdir -p -m 0755 -- " + Q(target));
    if (status != 0 && errno != EEXIST) {
        ORVA_LOG_ERR("fail to create orva boot folder (%s). WEXITSTATUS()=%d", target, status);
        ORVA_LOG_ERR("fail to make orva boot folder (%s).", target);
        return false;
    }
    const char *recover = orva::tmp::kRecoverList;
    // The shell appends to the list; it must be our own fresh file, not a link planted in /tmp.
    if (!orva::UniqueFd(OLIBCFileCreateFresh(recover, 0644))) {
        ORVA_LOG_ERR("fail to back up image to %s", target);
        return false;
    }
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        const char *name = rows[i];
        if (!BackupCandidate(name)) {
            ORVA_LOG_ERR("skip %s: not a regular file of the patch", name);
            continue;
        }
        if (OLIBCProcExecl("/bin/cp", kForkFlagsInCwd, "-rf", "--", name, target, nullptr) != 0) {
            ORVA_LOG_ERR("fail to backup image files. file(%s), to path(%s)", name, target);
            ok = false;
            break;
        }
        // The name is looked for as it is, not as a pattern.
        status =
            Shell("/bin/grep -i -F -- " + Q(name) + " " + Q(CKSUM_LIST_NAME) + " >> " + Q(recover));
        if (status != 0) {
            ORVA_LOG_ERR("failed to get checksum, file(%s), Error[%d]", name, status);
            ok = false;
        }
    }
    if (ok) {
        std::string list = std::string(target) + "/" + CKSUM_LIST_NAME;
        if (OLIBCProcExecl("/bin/cp", kForkFlagsInCwd, "-af", "--", recover, list.c_str(),
                           nullptr) != 0) {
            ORVA_LOG_ERR("failed to update recover patch checksum");
            ok = false;
        } else if (OLIBCFileSyncFs(target) != 0) {
            // A later migration reads the recover patch from the system partition: it is on
            // the device before the backup counts as made, whatever the unmount does after.
            ORVA_LOG_ERR("Failed to sync %s [%m]", target);
            ok = false;
        }
    }
    if (!ok) {
        ORVA_LOG_ERR("fail to back up image to %s", target);
        return false;
    }
    ORVA_LOG_ERR("successfully backup image for System Migration in path (%s).", target);
    return true;
}

// How a wait for the child ended.
enum class ChildWait { kRunning, kEnded, kLost };

// Collects the child's status without blocking.
ChildWait PollChild(pid_t child, int *status) {
    pid_t r;
    do {
        r = waitpid(child, status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == child) return ChildWait::kEnded;
    return r == 0 ? ChildWait::kRunning : ChildWait::kLost;
}

// Waits up to a second for the child to end, then collects its status.
ChildWait WaitASecond(pid_t child, int pidfd, int *status) {
    if (pidfd >= 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, 1000);
        } while (r < 0 && errno == EINTR);
    } else {
        sleep(1);
    }
    return PollChild(child, status);
}

// Decompresses the system archive onto the volume in a child process, reporting the growing
// output once a second. A pidfd wakes the wait as soon as the child ends, so the polling
// never delays the end of the stage.
bool Decompress(const PatchVersionInfo &patch) {
    ORVA_LOG_ERR("Decompress %s to %s", kSystemArchive, UPDT_STAGED_ARCHIVE);
    std::string source = InPatch(kSystemArchive);
    std::string target = OnVolume(UPDT_STAGED_ARCHIVE);
    pid_t child = OLIBCProcForkCloseIO();
    if (child < 0) {
        ORVA_LOG_ERR("OLIBCProcFork fail" OERR_FMT, OERR_ARGS);
        return false;
    }
    if (child == 0) {
        std::string cmd = "/usr/bin/xz -cd -- " + Q(source) + " > " + Q(target);
        if (UPDTExecute(cmd.c_str()) != 0) {
            ORVA_LOG_ERR("UPDTExecute(%s) fail.", cmd.c_str());
            _exit(1);
        }
        _exit(0);
    }
    int64_t extract_kb = patch.extract_size_kb;
    return UPDTWaitDecompression(child, [&target, extract_kb] {
        struct stat st;
        int64_t done_kb = 0;
        if (stat(target.c_str(), &st) == 0) {
            done_kb = st.st_size / 1024;
        } else if (errno != ENOENT) {
            ORVA_LOG_ERR("failed to stat %s, err=%m", target.c_str());
        }
        // Decompression fills the first 70 percent of the stage; without a known size the
        // record stays at 0.
        int64_t percent = extract_kb > 0 ? done_kb * 100 / extract_kb : 0;
        UPDTProgress('C', static_cast<int>(static_cast<double>(percent) * 0.7));
    });
}

// The archive is only read (decompressed, or moved and summed), never copied onto a
// partition: a link is followed wherever it leads, and only what is then not a regular file is
// refused (decompressing or summing a FIFO would block the stage for ever).
bool ReadableArchive(const std::string &path, bool *link) {
    struct stat st;
    *link = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool StageSystemArchive(bool decompress, const PatchVersionInfo &patch) {
    bool link = false;
    if (!ReadableArchive(InPatch(kSystemArchive), &link)) {
        ORVA_LOG_ERR("%s is not a regular file of the patch", kSystemArchive);
        return false;
    }
    std::string staged;
    if (decompress) {
        if (!Decompress(patch)) return false;
        staged = OnVolume(UPDT_STAGED_ARCHIVE);
    } else {
        ORVA_LOG_ERR("Move %s to %s", kSystemArchive, UPDT_STAGED_ARCHIVE_GZ);
        staged = OnVolume(UPDT_STAGED_ARCHIVE_GZ);
        // A link is staged as the file it names: moved, it would name another file (or
        // none) from the volume, and the file itself is not the patch's to take away.
        std::string cmd = std::string(link ? "/bin/cp -f -- " : "/bin/mv -f -- ") +
                          Q(InPatch(kSystemArchive)) + " " + Q(staged);
        if (UPDTExecute(cmd.c_str()) != 0) {
            ORVA_LOG_ERR("UPDTExecute(%s) fail.", cmd.c_str());
            return false;
        }
    }
    if (cksum_entry_write(staged.c_str()) != 0) {
        ORVA_LOG_ERR("Failed to write checksum of %s under %s", staged.c_str(), VolumePath);
        return false;
    }
    return true;
}

void MoveCompanions() {
    struct Companion {
        const char *source;
        const char *target;
    } const companions[] = {
        {"packages", UPDT_STAGED_PACKAGES},
        {"indexdb.txz", UPDT_STAGED_INDEXDB},
        {"orvahdpack_img.txz", UPDT_STAGED_HDPACK_IMAGE},
    };
    for (const Companion &c : companions) {
        std::string source = InPatch(c.source);
        if (access(source.c_str(), F_OK) != 0) continue;
        std::string cmd = "/bin/mv -f -- " + Q(source) + " " + Q(OnVolume(c.target));
        if (UPDTExecute(cmd.c_str()) != 0) {
            ORVA_LOG_ERR("mv %s to %s/%s fail.", c.source, VolumePath, c.target);
        }
    }
    std::string tool = InPatch(kFirmwareTool);
    if (Searchable(tool)) {
        RemoveVolumeFirmwareTool();
        std::string cmd = "/bin/mv -f -- " + Q(tool) + " " + Q(OnVolume(kFirmwareTool));
        if (UPDTExecute(cmd.c_str()) != 0) ORVA_LOG_ERR("%s fail.", cmd.c_str());
    }
}

void CopyFirmwareTool() {
    std::string tool = InPatch(kFirmwareTool);
    if (!Searchable(tool)) return;
    RemoveVolumeFirmwareTool();
    std::string cmd = "/bin/cp -rf -- " + Q(tool) + " " + Q(OnVolume(kFirmwareTool));
    if (UPDTExecute(cmd.c_str()) != 0) ORVA_LOG_ERR("%s fail.", cmd.c_str());
}

// Creates the dump script afresh: whatever lies at its name in the world-writable /tmp (a
// file or a link planted there) is removed, and the new file is created exclusively without
// following links, so root never writes or runs anything but this script.
bool WriteDumpScript() {
    orva::UniqueFd fd(OLIBCFileCreateFresh(kDumpScript, 0644));
    if (!fd) {
        ORVA_LOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    size_t len = strlen(UPDTPgDumpScript);
    bool ok = write(fd.Get(), UPDTPgDumpScript, len) == static_cast<ssize_t>(len);
    // The shell runs what reached the file: a failed close is a failed script.
    if (fd.Close() != 0) ok = false;
    if (!ok) ORVA_LOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
    return ok;
}

void DumpOldDatabase() {
    // The script never outlives the run, whatever it did (one left by an earlier run goes too).
    orva::ScopeGuard remove_script([] { (void)unlink(kDumpScript); });
    char build[256] = "";
    if (OLIBCFileGetKeyValue(ORVA_VERSION_FILE, "buildnumber", build, sizeof build, 0) < 1) {
        ORVA_LOG_ERR("Failed to get build number");
    } else if (strtol(build, nullptr, 10) > kLastOldDatabaseBuild) {
        return;
    } else if (WriteDumpScript()) {
        if (access(kDumpScript, F_OK) == 0 && OLIBCExec("/bin/sh", kDumpScript, nullptr) == 0) {
            return;
        }
        ORVA_LOG_ERR("failed to dump database" OERR_FMT, OERR_ARGS);
    }
    ORVA_LOG_ERR("Failed to dump pgsql database.");
}

// One sync of the volume's filesystem, and nothing else.
bool SyncVolume() { return OLIBCFileSyncFs(VolumePath) == 0; }

// What the stage put on the volume (the system archive, its list, the companions and the
// volume's directory) must be on the device before the run reports success: the next boot
// installs from it. One sync of the volume covers them all.
bool StagedDurable() {
    if (!SyncVolume()) {
        ORVA_LOG_ERR("Failed to sync %s [%m]", VolumePath);
        return false;
    }
    return true;
}

// Staging has failed: nothing it put on the volume may stay for the next boot to install,
// whatever step failed. The removal is synced like the staging, as far as that goes.
int StagingFailed(const char *message = nullptr) {
    UPDTRemoveStagedFiles();
    if (message != nullptr) ORVA_LOG_ERR("%s", message);
    (void)SyncVolume();
    return UPDT_RESULT_STAGING;
}

}  // namespace

bool UPDTWaitDecompression(pid_t child, const std::function<void()> &progress) {
    // A pidfd wakes the wait as soon as the child ends, so the polling never delays the end
    // of the stage.
    orva::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    int status = 0;
    ChildWait state = PollChild(child, &status);
    while (state == ChildWait::kRunning) {
        progress();
        state = WaitASecond(child, pidfd.Get(), &status);
    }
    if (state == ChildWait::kLost) {
        ORVA_LOG_ERR("lost the status of the decompression [%m]");
        return false;
    }
    // A child ended by a signal has not finished the archive either.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

extern "C" const char UPDTPgDumpScript[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/orva/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/orva/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/orva/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

extern "C" int UPDTStage(const UPDTRunOptions *options, const PatchVersionInfo *patch) {
    UPDTProgress('C', 0);
    bool small = options->small_update != 0;
    if (GroupUpdate && !small) return 0;
    if (!GroupUpdate && (options->migration_backup || !small) && conf_usbdock() == 0) {
        if (!MigrationBackup() && conf_support_dual_head() == 1) {
            ORVA_LOG_ERR("Failed to backup image");
            return UPDT_RESULT_MIGRATION;
        }
    }
    if (small) {
        CopyFirmwareTool();
        return StagedDurable() ? 0 : StagingFailed();
    }
    if (access(InPatch(kSystemArchive).c_str(), F_OK) == 0) {
        bool decompress = options->force_decompress || UPDTShouldDecompress(patch) == 1;
        if (!StageSystemArchive(decompress, *patch)) {
            return StagingFailed("Fail to move/extract hda1 and packages!!");
        }
    }
    UPDTProgress('C', 70);
    MoveCompanions();
    return StagedDurable() ? 0 : StagingFailed();
}

extern "C" void UPDTPostAction(void) {
    UPDTProgress('C', 100);
    ORVA_LOG_ERR("==== Finish updater post-action ====");
    DumpOldDatabase();
}
