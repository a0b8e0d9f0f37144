// Test helper, run inside the appliance sandbox: performs boot-image steps on one working copy
// of the boot-image table, in the order given, from the current directory (the patch).
//
//   orva-boot-image-helper [-v VOLUME] [-e] STEP...
//
// -v sets the update volume (default "/volume1"), -e the eMMC boot setting. Steps: "mount" and
// "umount" (the boot partition at the fixed mount point, as the update sequence has it),
// "lock-mount" and "lock-umount" (the same through the boot lock's entry points), "init",
// "backup", "install", "install-small", "restore", "verify=DIR", "unmark" (the backup's mark
// goes, as after a verified installation). Each step prints
// "<step> <result>"; "init" also prints one line per record: "<name> <present> <size>".
// The helper stops after a step whose result is not 0 and exits 0; 2 on a usage error.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/settings.h"
#include "boot/boot_backup.h"
#include "boot/boot_image.h"
#include "boot/boot_lock.h"

namespace {

int Step(const std::string &step, BootImage *images) {
    if (step == "mount") {
        mkdir(ORVA_BOOT_MOUNT_POINT, 0755);
        return mount(ORVA_BOOT_PARTITION_DEVICE, ORVA_BOOT_MOUNT_POINT, "ext2", 0, nullptr);
    }
    if (step == "umount") {
        // The boot partition's filesystem only: a sync(2) would reach every filesystem of the
        // machine it runs on.
        const int fd = open(ORVA_BOOT_MOUNT_POINT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            syncfs(fd);
            close(fd);
        }
        return umount(ORVA_BOOT_MOUNT_POINT);
    }
    if (step == "lock-mount") return ORVABootPartitionMount();
    if (step == "lock-umount") return ORVABootPartitionUmount();
    if (step == "init") {
        int r = ORVABootInitPatch(images, ORVA_BOOT_IMAGE_COUNT);
        for (int i = 0; i < ORVA_BOOT_IMAGE_COUNT; ++i) {
            printf("%s %d %llu\n", images[i].name, images[i].present,
                   static_cast<unsigned long long>(images[i].size));
        }
        return r;
    }
    if (step == "backup") return ORVABootBackupImages(images, ORVA_BOOT_IMAGE_COUNT);
    if (step == "install") return ORVABootInstallImages(images, ORVA_BOOT_IMAGE_COUNT, 0);
    if (step == "install-small") return ORVABootInstallImages(images, ORVA_BOOT_IMAGE_COUNT, 1);
    if (step == "restore") return ORVABootRestoreImages(images, ORVA_BOOT_IMAGE_COUNT);
    if (step == "unmark") return ORVABootBackupUnmark();
    if (step.rfind("verify=", 0) == 0) return ORVABootVerifyPatch(step.c_str() + 7);
    fprintf(stderr, "unknown step %s\n", step.c_str());
    return -2;
}

}  // namespace

int main(int argc, char **argv) {
    int opt;
    while ((opt = getopt(argc, argv, "v:e")) != -1) {
        if (opt == 'v') {
            snprintf(VolumePath, sizeof VolumePath, "%s", optarg);
        } else if (opt == 'e') {
            EmmcBoot = 1;
        } else {
            return 2;
        }
    }
    if (getcwd(PatchDir, sizeof PatchDir) == nullptr) return 2;
    BootImage images[ORVA_BOOT_IMAGE_COUNT];
    memcpy(images, ORVABootImageTable, sizeof images);
    for (int i = optind; i < argc; ++i) {
        int r = Step(argv[i], images);
        printf("%s %d\n", argv[i], r);
        fflush(stdout);
        if (r == -2) return 2;
        if (r != 0) break;
    }
    return 0;
}
