// The factory partition: its boot-loader configuration and the special copy of kernel, RAM
// disk and GRUB menu onto it. Names without a directory are files of the patch, which is the
// working directory. Every operation here leaves the factory partition unmounted and the boot
// lock released when it returns.
#include "boot/factory.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/cmd.h"
#include "boot/boot_lock.h"
#include "boot/boot_set.h"
#include "boot/boot_shell.h"
#include "boot/firmware_text.h"
#include "lib/cksum/cksum.h"
#include "lib/core/error.h"
#include "lib/core/file_create.h"
#include "lib/core/file_lock.h"
#include "lib/core/file_regular.h"
#include "lib/core/file_replace.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/proc.h"
#include "lib/core/tmp_names.h"
#include "lib/storage/sysinfo.h"

namespace {

constexpr char kBootLoaderConf[] = "OrvaBootLoader.conf";
constexpr char kGrubVerFile[] = "GRUB_VER";
constexpr char kGrubVerKey[] = "GRUB_VERSION";
constexpr char kBuildNumberKey[] = "buildnumber";
// What the special update puts on the factory partition: RAM disk and kernel at its top,
// the GRUB menu beside the boot-loader files.
constexpr char kRamDisk[] = "rd.gz";
constexpr char kKernel[] = "zImage";
constexpr char kGrubMenu[] = "grub.conf";

// Installed systems up to this build always get the patch's configuration.
constexpr long kAlwaysRewriteBuild = 15024;
// Stand-ins for the partition's generation: the patch has no configuration to install, or the
// partition's generation cannot be established. Both exceed every valid generation, so neither
// ever asks for a rewrite by comparison.
constexpr int kNoConfGeneration = 15025;
constexpr int kUnknownGeneration = 9999;
constexpr int kNoPatchGeneration = -1;

constexpr int kAttempts = 5;
// Child preparation of the special update's copies: null standard streams, lock files closed,
// environment reduced to PATH, own session, default priority.
constexpr int kSpecialCopyFlags = 0xab;
constexpr int kParameterError = 21;

using orva::boot::Join;
using orva::boot::Q;
using orva::boot::Shell;

// A valid generation, or `invalid`.
int ParseGeneration(const char *text, int invalid) {
    int generation = firmware_text::GrubGenerationParse(text);
    return generation != 0 ? generation : invalid;
}

bool ReadKey(const char *path, const char *key, char *buf, int size) {
    return OLIBCFileGetKeyValue(path, key, buf, size, 0) > 0;
}

// One file of the patch for the mounted factory partition.
struct Landing {
    const char *name;    // in the patch directory
    std::string target;  // on the partition
};

// Runs one copy of a patch file to a destination on the partition; its exit status.
using CopyRun = int (*)(const char *name, const std::string &destination);

// Whether name may go onto the partition, and what to copy for it: a regular file of the patch
// as it is, a link resolving to one as the file it leads to (a copy of the link would lead
// nowhere on the partition). Anything else there (a link leading out of the patch or nowhere, a
// FIFO, a device) is refused. A missing file is left to the copy, which reports it.
bool PatchSource(const char *name, std::string *source) {
    struct stat st;
    if (lstat(name, &st) != 0) {
        *source = name;
        return true;
    }
    if (!OLIBCFileRegularWithin(name, ".")) {
        ORVA_LOG_ERR("%s is not a regular file of the patch", name);
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        *source = name;
        return true;
    }
    orva::MallocPtr<char> real(realpath(name, nullptr));
    if (!real) {
        ORVA_LOG_ERR("%s is not a regular file of the patch", name);
        return false;
    }
    *source = real.get();
    return true;
}

// Lands the files on the partition as one set (orva::FileSet): beside the old ones under their
// temporary names and renamed over them in one sequence, so that a crash or a power cut leaves
// each old or new, never torn; only when the partition cannot hold both sets are they copied
// over the old ones, each made durable. A file the patch may not give is refused before
// anything is written. 0, the status of the failed copy, or -1 for a refused file or a failed
// sync or rename; *failed is the file that failed.
int Land(const std::vector<Landing> &files, CopyRun copy, const char **failed) {
    std::vector<std::string> sources;
    std::vector<std::string> targets;
    std::vector<unsigned long long> sizes;
    for (const Landing &file : files) {
        *failed = file.name;
        std::string source;
        if (!PatchSource(file.name, &source)) return -1;
        struct stat st;
        sizes.push_back(stat(source.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size)
                                                       : 0);
        sources.push_back(std::move(source));
        targets.push_back(file.target);
    }
    orva::FileSet set(targets);
    if (!orva::PlanBootSet(set, sizes)) return -1;
    for (size_t i = 0; i < files.size(); ++i) {
        *failed = files[i].name;
        int code = 0;
        orva::FileSet::Outcome outcome = set.Stage(targets[i], [&](const std::string &destination) {
            return code = copy(sources[i].c_str(), destination);
        });
        if (outcome == orva::FileSet::Outcome::kWriteFailed) return code;
        if (outcome != orva::FileSet::Outcome::kDone) {
            ORVA_LOG_ERR("Failed to sync %s [%m]", targets[i].c_str());
            return -1;
        }
    }
    if (set.Commit() != 0) {
        orva::LogBootSetCommitFailure(set);
        return -1;
    }
    return 0;
}

int ShellCopy(const char *name, const std::string &destination) {
    return Shell("cp -af -- " + Q(name) + " " + Q(destination));
}

// The factory partition mounted under the boot lock.
class FactoryMount : public orva::BootPartitionMount {
  public:
    FactoryMount() : BootPartitionMount(Partition::kFactory) {}
};

// The generation kept on the mounted factory partition; when the partition has none, the
// patch's generation file is put there first.
int PartitionGeneration() {
    char part_ver[128];
    snprintf(part_ver, sizeof part_ver, "%s/%s", ORVA_BOOT_MOUNT_POINT, kGrubVerFile);
    if (!OLIBCFileExist(part_ver)) {
        ORVA_LOG_ERR("GRUB version file %s does not exist", part_ver);
        if (!OLIBCFileExist(kGrubVerFile)) {
            ORVA_LOG_ERR("new GRUB version file does not exist");
            return kUnknownGeneration;
        }
        // Whether the copy worked shows in the read below.
        const char *failed = nullptr;
        (void)Land({{kGrubVerFile, part_ver}}, ShellCopy, &failed);
    }
    char value[1024];
    if (!ReadKey(part_ver, kGrubVerKey, value, sizeof value)) {
        ORVA_LOG_ERR("Failed to get old GRUB version");
        return kUnknownGeneration;
    }
    return ParseGeneration(value, kUnknownGeneration);
}

int PatchGeneration() {
    if (!OLIBCFileExist(kGrubVerFile)) {
        ORVA_LOG_ERR("GRUB version file does not exist");
        return kNoPatchGeneration;
    }
    char value[1024];
    if (!ReadKey(kGrubVerFile, kGrubVerKey, value, sizeof value)) {
        ORVA_LOG_ERR("Failed to get build number");
        return kNoPatchGeneration;
    }
    return ParseGeneration(value, kNoPatchGeneration);
}

// Keeps the configuration's checksum line for later readers, then installs the configuration
// on the mounted factory partition. 0 or -1.
int InstallBootLoaderConf() {
    std::string checksum_line = orva::tmp::kFactoryLine;
    // The file lies in world-writable /tmp under a fixed name: it is created afresh, without
    // following whatever was planted there, before the shell appends to it. A name, not a
    // pattern, is looked for.
    if (!orva::UniqueFd(OLIBCFileCreateFresh(checksum_line.c_str(), 0644))) {
        ORVA_LOG_ERR("Failed to get checksum of %s, Error[%m]", kBootLoaderConf);
        return -1;
    }
    int code = Shell("/bin/grep -i -F -- " + Q(kBootLoaderConf) + " " + Q(CKSUM_LIST_NAME) +
                     " >> " + Q(checksum_line));
    if (code != 0) {
        ORVA_LOG_ERR("Failed to get checksum of %s, Error[%d]", kBootLoaderConf, code);
        return -1;
    }
    // Refused before the partition is touched.
    std::string source;
    if (!PatchSource(kBootLoaderConf, &source)) return -1;
    std::string efi_dir = std::string(ORVA_BOOT_MOUNT_POINT) + "/" + ORVA_BOOT_EFI_DIR + "/";
    // A failed mkdir shows in the copy.
    Shell("/bin/mkdir -p -- " + Q(efi_dir));
    const char *failed = nullptr;
    code = Land(
        {{kBootLoaderConf, efi_dir + kBootLoaderConf}},
        [](const char *name, const std::string &destination) {
            return Shell("/bin/cp -af -- " + Q(name) + " " + Q(destination));
        },
        &failed);
    if (code != 0) {
        ORVA_LOG_ERR("Failed to update GRUB, Error[%d]", code);
        return -1;
    }
    return 0;
}

// One attempt of the special update: 0, or -1 with the partition given back.
int SpecialUpdateOnce() {
    FactoryMount mount;
    if (!mount.Mount()) {
        ORVA_LOG_ERR("Failed to mount factory partition");
        return -1;
    }
    std::vector<Landing> copies = {
        {kRamDisk, Join(ORVA_BOOT_MOUNT_POINT, kRamDisk)},
        {kKernel, Join(ORVA_BOOT_MOUNT_POINT, kKernel)},
        {kGrubMenu, Join(Join(ORVA_BOOT_MOUNT_POINT, ORVA_BOOT_EFI_DIR), kGrubMenu)},
    };
    const char *failed = nullptr;
    bool copied = Land(
                      copies,
                      [](const char *name, const std::string &destination) {
                          return OLIBCProcExecl("/bin/cp", kSpecialCopyFlags, "-af", "--", name,
                                                destination.c_str(), nullptr);
                      },
                      &failed) == 0;
    if (!copied) ORVA_LOG_ERR("Failed to update %s on orvaboot1", failed);
    if (!mount.Unmount()) {
        ORVA_LOG_ERR("Failed to unlock factory partition");
    }
    // The copies are on the partition even when giving it back failed.
    return copied ? 0 : -1;
}

}  // namespace

extern "C" int ORVABootLoaderUpdate(void) {
    int old_gen = 0;
    if (!OLIBCFileExist(kBootLoaderConf)) {
        ORVA_LOG_ERR("GRUB upgrade needed file %s does not exist", kBootLoaderConf);
        old_gen = kNoConfGeneration;
    }

    // Without the model or the installed build there is nothing to decide on: the
    // configuration stays as it is.
    char hw_version[32];
    if (hw_version_get(hw_version, sizeof hw_version) != 0) {
        ORVA_LOG_ERR("Failed to get HW version");
        return 0;
    }
    char build[1024];
    if (!ReadKey(ORVA_VERSION_FILE, kBuildNumberKey, build, sizeof build)) {
        ORVA_LOG_ERR("Failed to get build number");
        return 0;
    }

    if (old_gen == 0) {
        FactoryMount mount;
        if (!mount.Mount()) {
            ORVA_LOG_ERR("Failed to mount factory partition");
            old_gen = kUnknownGeneration;
        } else {
            old_gen = PartitionGeneration();
            if (!mount.Unmount()) {
                ORVA_LOG_ERR("Failed to unlock factory partition");
            }
        }
    }
    int new_gen = PatchGeneration();
    long build_number = strtol(build, nullptr, 10);

    FactoryMount mount;
    if (!mount.Mount()) {
        ORVA_LOG_ERR("Failed to mount factory partition");
        return -1;
    }
    int result = 0;
    if (build_number <= kAlwaysRewriteBuild || old_gen < new_gen) {
        result = InstallBootLoaderConf();
    }
    if (!mount.Unmount()) {
        ORVA_LOG_ERR("Failed to unlock boot partition");
        return -1;
    }
    return result;
}

extern "C" int ORVAFactoryPartitionUpdate(int *flag) {
    if (flag == nullptr) {
        ORVA_LOG_ERR("Error parameter");
        return kParameterError;
    }
    *flag = 0;
    int result = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        result = ORVABootLoaderUpdate();
        if (result == 0) return 0;
        ORVA_SYSLOG(LOG_INFO, "failed to update factory partition, retry %d", attempt);
    }
    return result;
}

extern "C" int ORVAFactorySpecialUpdate(void) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (SpecialUpdateOnce() == 0) return 0;
        ORVA_SYSLOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    ORVA_LOG_ERR("fail to specially upgrade factory partition");
    return -1;
}
