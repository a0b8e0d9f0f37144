// Entry point of the program: run settings, command line and the choice of one run mode.
#include "updater/updater.h"

#include <errno.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>

#include "base/cmd.h"
#include "base/progress.h"
#include "base/settings.h"
#include "base/version.h"
#include "boot/bios.h"
#include "boot/boot_image.h"
#include "boot/boot_lock.h"
#include "boot/factory.h"
#include "disk/disk.h"
#include "lib/core/log.h"
#include "lib/storage/sysinfo.h"
#include "updater/banner.h"
#include "updater/hooks/updater_hook.h"
#include "updater/precheck.h"
#include "updater/update_run.h"

namespace {

constexpr char kOptions[] = "hgxspv:ir:d:a:f:b:k:l:";
constexpr char kInitrd[] = "/initrd";
constexpr char kDisableNcqScript[] = "/usr/orva/etc/rc.d/J30DisableNCQ.sh";
constexpr int kRejected = 255;
constexpr int kBadOptionCode = 21;
constexpr int kChdirFailed = 3;
constexpr int kBiosFailed = 21;

constexpr const char *kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to OrvaUpgrade.tar, default to mv hda1.tgz to OrvaUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

// Option state that only main and the modes it starts see.
struct Options {
    bool small_update = false;      // -r
    bool force_decompress = false;  // -x
    bool final_letter_s = false;    // -s
    bool migration_backup = false;  // -i
    bool version_check = false;     // -d
    bool recover_check = false;     // -a
    bool precheck = false;          // -p
    bool hook_pre = false;          // -k pre
    bool hook_post = false;         // -k post
    char recover_root[32] = "";
};

void PrintUsage() {
    UPDTBannerWrite(stdout);
    for (const char *line : kUsage) {
        printf("%s\n", line);
    }
    fflush(stdout);
}

// Copies src into a buffer of size bytes, cutting it to size - 1 characters.
template <size_t N>
void CopyCut(char (&dst)[N], const char *src) {
    snprintf(dst, N, "%s", src);
}

int RejectOption(char letter) {
    ORVA_LOG_ERR("updater: invalid option [%c]", letter);
    UPDTProgress('A', -kBadOptionCode);
    return kRejected;
}

// -f and -b take their directory from the word after the first option word, whatever the
// parser made of the option's argument, and act at once.
int EnterPatchDir(int argc, char **argv, bool bios) {
    memset(PatchDir, 0, sizeof PatchDir);
    // "updater -fDIR" has no second word; entering an empty name fails like a missing one.
    const char *dir = argc > 2 && argv[2] != nullptr ? argv[2] : "";
    if (bios) {
        snprintf(PatchDir, sizeof PatchDir, "%s", dir);
    } else {
        strncpy(PatchDir, dir, sizeof PatchDir - 1);
    }
    if (chdir(PatchDir) != 0) {
        int err = errno;
        ORVA_LOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
        return -1;
    }
    return 0;
}

int FactoryPartitionMode(int argc, char **argv) {
    if (EnterPatchDir(argc, argv, false) != 0) {
        return kChdirFailed;
    }
    int flag = 0;
    return ORVAFactoryPartitionUpdate(&flag);
}

int BiosMode(int argc, char **argv) {
    if (EnterPatchDir(argc, argv, true) != 0) {
        return kChdirFailed;
    }
    if (ORVABiosUpdate() == -1) {
        ORVA_LOG_ERR("fail to upgrade BIOS");
        return kBiosFailed;
    }
    return 0;
}

// The installation environment asks whether the patch in VolumePath may be installed over
// the system found on the disks.
int VersionCheckRun(orva::RootPartitionMount &root) {
    char device[32] = "";
    if (disk_sys_device_path_get(device, sizeof device) != 0 || !root.Mount(device)) {
        ORVA_LOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return 5;
    }
    SystemVersionInfo system{};
    int code = 0;
    if (UPDTGetSystemVersion(UPDT_ROOT_MOUNT_POINT, &system, &code) != 0) {
        // A disk without a readable system accepts any patch.
        return 0;
    }
    PatchVersionInfo patch{};
    code = 0;
    if (UPDTGetPatchVersion(VolumePath, &patch, &code) != 0) return code;
    code = 0;
    if (UPDTCheckUpgradePath(&system, &patch, NetworkInstall, 1, &code) != 0) return code;
    return 0;
}

int VersionCheckMode() {
    // Unmounted whatever the check found, a failed mount included.
    orva::RootPartitionMount root;
    return VersionCheckRun(root);
}

int RecoverCheckMode(const Options &opt) {
    char dir[1024];
    snprintf(dir, sizeof dir, "%s%s", opt.recover_root, UPDT_RECOVER_PATCH_DIR);
    if (ORVABootVerifyPatch(dir) != 0) {
        ORVA_LOG_ERR("fail to verify recover patch at %s", dir);
        return kRejected;
    }
    return 0;
}

int PrecheckMode() { return CheckPackageSizeFullVolume(); }

int HookMode(bool pre) { return RunVersionHooks(pre ? 1 : 0); }

int DefaultRun(const Options &opt, const char *program_path) {
    UPDTRunOptions run{};
    run.small_update = opt.small_update;
    run.force_decompress = opt.force_decompress;
    run.final_letter_s = opt.final_letter_s;
    run.migration_backup = opt.migration_backup;
    return UPDTUpdateRun(program_path, &run);
}

void DisableNcq() {
    if (access(kDisableNcqScript, F_OK) != 0) {
        return;
    }
    // The installation environment's own script; whether it works does not matter here.
    int status = system(kDisableNcqScript);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ORVA_LOG_ERR("Disable NCQ done");
    }
}

}  // namespace

extern "C" int UpdaterMain(int argc, char **argv) {
    // Every supported appliance carries the two boot partitions; the default run always
    // takes that path.
    (void)ORVABootInstallFlagSupported();
    EmmcBoot = conf_defaults_flag_get("support_emmc_boot") == 1 ? 1 : 0;
    ORVA_LOG_ERR("Start of the updater...");
    UPDTLog("Start of the update...");
    CopyCut(VolumePath, "/volume1");
    CopyCut(Language, "enu");

    Options opt;
    int c;
    while ((c = getopt(argc, argv, kOptions)) != -1) {
        switch (c) {
            case 'h':
                PrintUsage();
                return 0;
            case 'g':
                GroupUpdate = 1;
                if (EmmcBoot) {
                    CopyCut(VolumePath, "/tmp");
                }
                break;
            case 'x':
                opt.force_decompress = true;
                break;
            case 's':
                opt.final_letter_s = true;
                break;
            case 'p':
                CopyCut(ProgramPath, argv[0]);
                opt.precheck = true;
                break;
            case 'v':
                CopyCut(VolumePath, optarg);
                break;
            case 'i':
                opt.migration_backup = true;
                break;
            case 'r':
                CopyCut(VolumePath, optarg);
                opt.small_update = true;
                break;
            case 'd':
                CopyCut(VolumePath, optarg);
                opt.version_check = true;
                break;
            case 'a':
                CopyCut(opt.recover_root, optarg);
                opt.recover_check = true;
                break;
            case 'f':
                return FactoryPartitionMode(argc, argv);
            case 'b':
                return BiosMode(argc, argv);
            case 'k':
                if (strcmp(optarg, "pre") == 0) {
                    opt.hook_pre = true;
                } else if (strcmp(optarg, "post") == 0) {
                    opt.hook_post = true;
                } else {
                    ORVA_LOG_ERR("updater: invalid option for -k [pre/post]");
                    UPDTProgress('A', -kBadOptionCode);
                    return kRejected;
                }
                break;
            case 'l':
                if (optarg[0] != '\0') {
                    CopyCut(Language, optarg);
                }
                break;
            default:
                return RejectOption(static_cast<char>(c));
        }
    }

    if (access(kInitrd, F_OK) != 0) {
        // The installation environment: no precheck and no hooks here.
        NetworkInstall = 1;
        DisableNcq();
        if (opt.version_check) {
            return VersionCheckMode();
        }
        if (opt.recover_check) {
            return RecoverCheckMode(opt);
        }
        return DefaultRun(opt, argv[0]);
    }
    if (opt.version_check) {
        ORVA_LOG_ERR("Bad parameters: is network install: %d", NetworkInstall);
        return kRejected;
    }
    if (opt.recover_check) {
        return RecoverCheckMode(opt);
    }
    if (opt.precheck) {
        return PrecheckMode();
    }
    if (opt.hook_pre || opt.hook_post) {
        return HookMode(opt.hook_pre);
    }
    return DefaultRun(opt, argv[0]);
}
