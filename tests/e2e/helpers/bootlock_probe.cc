// A test tool, not part of the program: calls one boot-lock, system-identity, mounted-filesystem
// or command routine named on its command line and prints what it returned, so that routines
// with fixed paths can run inside the appliance sandbox. Output lines are "name=value".
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/cmd.h"
#include "base/settings.h"
#include "boot/boot_lock.h"
#include "disk/disk.h"
#include "lib/core/error.h"
#include "lib/core/sz_list.h"
#include "lib/storage/fs_info.h"
#include "lib/storage/sysinfo.h"
#include "updater/cleanup.h"

namespace {

using Args = std::vector<std::string>;

// Exit status 2 marks bad usage. main also uses it for an empty command.
int Usage() {
    fprintf(stderr, "usage: bootlock-probe COMMAND [ARGS...]\n");
    return 2;
}

// The boot semaphore's value, or -1 when the set does not exist.
int SemValue() {
    // Flags 0 only look up an existing set and never create one, so observing the semaphore leaves
    // it unchanged.
    const int id = semget(ORVA_BOOT_SEM_KEY, 1, 0);
    if (id < 0) return -1;
    return semctl(id, 0, GETVAL);
}

// Reports whether anything is mounted exactly at dir. FSInfoGet is tried first, and /proc/mounts
// is consulted only when it finds nothing.
bool MountedAt(const char *dir) {
    FS_INFO *info = nullptr;
    const int n = FSInfoGet(dir, &info);
    FSInfoFree(info);
    if (n > 0) return true;
    // FSInfoGet leaves out unknown kinds; the mount table itself is the authority here.
    FILE *f = fopen("/proc/mounts", "re");
    if (f == nullptr) return false;
    char line[4096];
    bool found = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        char dev[1024], mnt[1024];
        // Field widths keep sscanf within the 1024-byte buffers. The second field is the mount
        // point, which must equal dir exactly.
        if (sscanf(line, "%1023s %1023s", dev, mnt) == 2 && strcmp(mnt, dir) == 0) found = true;
    }
    fclose(f);
    return found;
}

// All fields go on one line in a fixed order separated by "|", so a test compares a whole record
// as one string. A missing record prints as "null".
void PrintRecord(const char *label, const FS_INFO *info) {
    if (info == nullptr) {
        printf("%s=null\n", label);
        return;
    }
    printf("%s=path:%s|dev:%s|state:%u|type:%u|avail:%llu|total:%llu|ifree:%llu|itotal:%llu\n",
           label, info->szMountPath, info->szDevice, info->uState, info->uType,
           static_cast<unsigned long long>(info->ullAvailBytes),
           static_cast<unsigned long long>(info->ullTotalBytes),
           static_cast<unsigned long long>(info->ullFreeInodes),
           static_cast<unsigned long long>(info->ullTotalInodes));
}

// Always returns 0, so a failing routine does not stop a command chain; its result appears only in
// the output.
int Ret(int ret) {
    printf("ret=%d\n", ret);
    return 0;
}

// Reads at most 15 bytes into a zeroed buffer, so the text stays terminated. Any newline in the
// file is kept. A file that cannot be opened reports "missing".
std::string InstallFlag() {
    char flag[16] = {};
    const int fd = open(ORVA_BOOT_INSTALL_FLAG, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "missing";
    const ssize_t got = read(fd, flag, sizeof flag - 1);
    close(fd);
    return got < 0 ? "unreadable" : flag;
}

// A lock operation's result with the semaphore and the install flag right after it, in the
// same process (the kernel undoes a holder's count when it exits).
int LockRet(int ret) {
    // All three values are printed on the spot, because once this process exits the kernel undoes
    // its count and the state differs.
    printf("ret=%d\nsemval=%d\nflag=%s\n", ret, SemValue(), InstallFlag().c_str());
    return 0;
}

// Two processes compete for the boot lock: the first holds it, the second must wait until the
// first unlocks. Prints the second's progress as seen by the parent.
int Contend() {
    // hold carries the first child's lock result and semaphore id to the parent. release lets the
    // parent tell the first child to unlock. second carries the second child's result.
    int hold[2], release[2], second[2];
    if (pipe(hold) || pipe(release) || pipe(second)) return 1;
    const pid_t first = fork();
    if (first == 0) {
        const int ok = ORVABootLock();
        int semid = -1;
        (void)ORVABootSemGet(&semid);
        dprintf(hold[1], "%d %d\n", ok, semid);
        char c;
        if (read(release[0], &c, 1) < 0) _exit(2);
        _exit(ORVABootUnlock() == 1 ? 0 : 1);
    }
    char buf[64] = {};
    // The parent blocks here until the first child holds the lock, so the second child is forked
    // only while the lock is taken.
    if (read(hold[0], buf, sizeof buf - 1) <= 0) return 1;
    int first_ok = 0, first_semid = -1;
    sscanf(buf, "%d %d", &first_ok, &first_semid);
    printf("first_locked=%d\n", first_ok);
    const pid_t other = fork();
    if (other == 0) {
        int semid = -1;
        (void)ORVABootSemGet(&semid);
        const int ok = ORVABootLock();
        dprintf(second[1], "%d %d\n", ok, semid);
        _exit(ORVABootUnlock() == 1 ? 0 : 1);
    }
    struct pollfd p = {second[0], POLLIN, 0};
    // poll returning 0 after 300 ms means the second child has written nothing yet, that is, it is
    // still blocked in ORVABootLock.
    printf("second_waited=%d\n", poll(&p, 1, 300) == 0 ? 1 : 0);
    printf("flag_while_held=%s\n", InstallFlag().c_str());
    if (write(release[1], "x", 1) != 1) return 1;
    int second_ok = 0, second_semid = -1;
    // Allows up to 10 s for the second child after the release. With no report, second_locked
    // stays 0.
    if (poll(&p, 1, 10000) == 1 && read(second[0], buf, sizeof buf - 1) > 0) {
        sscanf(buf, "%d %d", &second_ok, &second_semid);
    }
    printf("second_locked=%d\n", second_ok);
    // Prints 1 only when both children obtained the same valid id.
    printf("same_semaphore=%d\n", first_semid >= 0 && first_semid == second_semid ? 1 : 0);
    int st1 = 0, st2 = 0;
    waitpid(first, &st1, 0);
    waitpid(other, &st2, 0);
    // A child exits 0 only if ORVABootUnlock returned 1.
    printf("first_unlock=%d\nsecond_unlock=%d\n", WIFEXITED(st1) && WEXITSTATUS(st1) == 0,
           WIFEXITED(st2) && WEXITSTATUS(st2) == 0);
    printf("semval=%d\n", SemValue());
    return 0;
}

// Answers the kernel's requests for a FUSE filesystem of one empty root directory: enough
// for the mount table to show its type name and for statfs to succeed.
[[noreturn]] void ServeFuse(int fd) {
    // The kernel requires a read buffer of at least FUSE_MIN_READ_BUFFER; the extra 64 KiB leaves
    // room for write payloads.
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + 65536);
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
        // A short read, including end of file, or any other read error ends the server.
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) _exit(0);
        fuse_in_header h;
        memcpy(&h, buf.data(), sizeof h);
        struct {
            fuse_out_header out;
            union {
                fuse_init_out init;
                fuse_attr_out attr;
                fuse_statfs_out statfs;
            } u;
        } reply = {};
        // size starts at the bare header and grows by the payload of the answered request.
        size_t size = sizeof reply.out;
        switch (h.opcode) {
            case FUSE_INIT:
                reply.u.init.major = FUSE_KERNEL_VERSION;
                reply.u.init.minor = FUSE_KERNEL_MINOR_VERSION;
                reply.u.init.max_write = 4096;
                size += sizeof reply.u.init;
                break;
            // Answers every inode as the root directory, which is enough for stat and statfs on
            // the mount point.
            case FUSE_GETATTR:
                reply.u.attr.attr.ino = FUSE_ROOT_ID;
                reply.u.attr.attr.mode = S_IFDIR | 0755;
                reply.u.attr.attr.nlink = 2;
                size += sizeof reply.u.attr;
                break;
            case FUSE_STATFS:
                // With 4096-byte fragments these figures give 1000 × 4096 = 4,096,000 total bytes,
                // 500 × 4096 = 2,048,000 available bytes, 100 inodes and 40 free ones.
                reply.u.statfs.st.blocks = 1000;
                reply.u.statfs.st.bfree = 600;
                reply.u.statfs.st.bavail = 500;
                reply.u.statfs.st.files = 100;
                reply.u.statfs.st.ffree = 40;
                reply.u.statfs.st.bsize = 4096;
                reply.u.statfs.st.frsize = 4096;
                reply.u.statfs.st.namelen = 255;
                size += sizeof reply.u.statfs;
                break;
            // The protocol expects no reply to these, so continue skips the write.
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                continue;
            default:
                // Any other request gets an ENOSYS error with no payload.
                reply.out.error = -ENOSYS;
                break;
        }
        reply.out.len = size;
        reply.out.unique = h.unique;
        // The write fails with ENODEV once the filesystem is gone, and the server then exits.
        if (write(fd, &reply, size) < 0 && errno == ENODEV) _exit(0);
    }
}

// Mounts a FUSE filesystem of the given type name (e.g. "fuse.gvfsd-fuse") at dir, served by
// a child process for the rest of this run.
int FuseMount(const std::string &type, const std::string &dir) {
    // If /dev/fuse is absent, it is created with the standard FUSE character-device numbers.
    if (access("/dev/fuse", F_OK) != 0 &&
        mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229)) != 0) {
        return -1;
    }
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    mkdir(dir.c_str(), 0755);
    // fd hands the opened device to the kernel. rootmode is the octal directory mode of the root,
    // and the owner is user 0, group 0.
    const std::string opts = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount("probe", dir.c_str(), type.c_str(), 0, opts.c_str()) != 0) return -1;
    const pid_t server = fork();
    // The child only serves requests and never returns. The parent closes its copy of the
    // descriptor, while the server keeps its own.
    if (server == 0) ServeFuse(fd);
    close(fd);
    return server > 0 ? 0 : -1;
}

// Calls the named settings routine. -2 reports a name not in the table.
int Flag(const std::string &name) {
    static const std::map<std::string, int (*)()> flags = {
        {"raid", conf_support_raid},
        {"usbdock", conf_usbdock},
        {"alikor", conf_ali_kor},
        {"dualhead", conf_support_dual_head},
        {"systemdr", conf_systemdr_running},
    };
    auto it = flags.find(name);
    return it == flags.end() ? -2 : it->second();
}

int Run(const Args &a) {
    const std::string &cmd = a[0];
    // n counts the arguments after the command name. A command given the wrong count falls through
    // to Usage.
    const size_t n = a.size() - 1;
    if (cmd == "semget") {
        int semid = -1;
        const int ret = ORVABootSemGet(&semid);
        printf("ret=%d\nsemid_valid=%d\nsemval=%d\n", ret, semid >= 0, SemValue());
        return 0;
    }
    if (cmd == "semset" && n == 1) {
        int semid = -1;
        // The set is obtained through the routine under test, then its value is forced directly
        // with SETVAL.
        if (!ORVABootSemGet(&semid)) return 1;
        return semctl(semid, 0, SETVAL, atoi(a[1].c_str())) == 0 ? 0 : 1;
    }
    if (cmd == "semget-null") return Ret(ORVABootSemGet(nullptr));
    if (cmd == "semval") {
        printf("semval=%d\n", SemValue());
        return 0;
    }
    if (cmd == "guard") {
        // The guard's whole life: an unmount with nothing held, a mount, the end of its scope.
        {
            orva::BootPartitionMount boot;
            const int semval = SemValue();
            const std::string flag = InstallFlag();
            // Unmounting before any mount must succeed without touching the semaphore or the flag;
            // unchanged prints 1 only if both stay as they were.
            const bool unmounted = boot.Unmount();
            printf("unheld_unmount=%d\nunchanged=%d\n", unmounted,
                   SemValue() == semval && InstallFlag() == flag);
            const bool mounted = boot.Mount();
            printf("mount=%d\nsemval=%d\nflag=%s\nmounted=%d\n", mounted, SemValue(),
                   InstallFlag().c_str(), MountedAt(ORVA_BOOT_MOUNT_POINT));
        }
        // Printed after the scope closes, so these values show what the guard's destructor left
        // behind.
        printf("semval=%d\nflag=%s\nmounted=%d\n", SemValue(), InstallFlag().c_str(),
               MountedAt(ORVA_BOOT_MOUNT_POINT));
        return 0;
    }
    if (cmd == "state") {
        printf("semval=%d\nflag=%s\nmounted=%d\n", SemValue(), InstallFlag().c_str(),
               MountedAt(ORVA_BOOT_MOUNT_POINT));
        return 0;
    }
    if (cmd == "lock") return LockRet(ORVABootLock());
    if (cmd == "unlock") return LockRet(ORVABootUnlock());
    if (cmd == "signal") return LockRet(ORVABootSemSignal());
    if (cmd == "lock-die") {
        LockRet(ORVABootLock());
        // SIGKILL skips all exit handling, so output is flushed first. A later run can then see
        // whether the kernel undid the held count.
        fflush(stdout);
        raise(SIGKILL);
        return 1;
    }
    if (cmd == "contend") return Contend();
    if (cmd == "devmount" && n == 2) return LockRet(ORVABootDevMount(a[1].c_str(), a[2].c_str()));
    if (cmd == "partset" && n == 2) {
        // "-" passes a null device.
        return LockRet(ORVABootPartSet(a[1] == "-" ? nullptr : a[1].c_str(), atoi(a[2].c_str())));
    }
    if (cmd == "bootmount") return LockRet(ORVABootPartitionMount());
    if (cmd == "bootumount") return LockRet(ORVABootPartitionUmount());
    if (cmd == "factorymount") return LockRet(ORVAFactoryPartitionMount());
    if (cmd == "factoryumount") return LockRet(ORVAFactoryPartitionUmount());
    if (cmd == "busy-umount") {
        // Mount, keep the mount point busy, unmount through the lock, report, then clean up.
        printf("mount=%d\n", ORVABootPartitionMount());
        // Holding the mount point as the working directory keeps it busy, so the unmount below
        // meets a busy filesystem.
        if (chdir(ORVA_BOOT_MOUNT_POINT) != 0) return 1;
        printf("umount=%d\n", ORVABootPartitionUmount());
        printf("still_mounted=%d\nsemval=%d\n", MountedAt(ORVA_BOOT_MOUNT_POINT), SemValue());
        if (chdir("/") != 0) return 1;
        // The cleanup unmount prints 0 on success and -1 on failure.
        printf("cleanup=%d\n", umount2(ORVA_BOOT_MOUNT_POINT, 0));
        return 0;
    }
    if (cmd == "disk" && n == 1) {
        char buf[32] = {};
        const bool null_buf = a[1] == "null";
        // "null" passes no buffer with size 32. Any other argument is the size, parsed with base
        // 0, so "0x10" means 16.
        const int ret = disk_sys_device_path_get(null_buf ? nullptr : buf,
                                                 null_buf ? 32 : strtoul(a[1].c_str(), nullptr, 0));
        printf("ret=%d\npath=%s\n", ret, buf);
        return 0;
    }
    if (cmd == "defaults-flag" && n == 1) return Ret(conf_defaults_flag_get(a[1].c_str()));
    if (cmd == "flag" && n == 1) return Ret(Flag(a[1]));
    if (cmd == "sh" && n == 1) return system(a[1].c_str()) == 0 ? 0 : 1;
    if (cmd == "hwversion" && n == 1) {
        char buf[256];
        // Pre-filling with 'X' makes bytes the routine did not write visible. The text is printed
        // only when the routine returns 0.
        memset(buf, 'X', sizeof buf);
        const int size = atoi(a[1].c_str());
        const int ret = hw_version_get(buf, size);
        printf("ret=%d\ntext=[%s]\n", ret, ret == 0 ? buf : "");
        return 0;
    }
    if (cmd == "serial" && n == 2) {
        char buf[256];
        memset(buf, 'X', sizeof buf);
        buf[sizeof buf - 1] = '\0';
        const int size = atoi(a[1].c_str());
        // The error state is cleared first, so err shows only what this call set.
        OLIBC_ERR_SET(0);
        const int ret = dsinfo_get_serial_number(buf, size, atoi(a[2].c_str()));
        // Prints at most size - 1 characters; with size 8 that is up to 7. cleared reports whether
        // the routine left an empty string.
        printf("ret=%d\ntext=[%.*s]\nerr=0x%04X\n", ret, size > 0 ? size - 1 : 0, buf,
               OLIBCErrGet());
        printf("cleared=%d\n", size > 0 && buf[0] == '\0');
        return 0;
    }
    if (cmd == "fsinfo" && n >= 1) {
        SzList *list = OLIBCSzListAlloc(512);
        for (size_t i = 1; i <= n; ++i) {
            if (OLIBCSzListPush(&list, a[i].c_str()) < 0) return 1;
        }
        FS_INFO **slots = nullptr;
        const int count = FSInfoGetAll(list, &slots);
        printf("count=%d\n", count);
        // All n slots are printed whatever count says; a slot without a record prints "null".
        for (size_t i = 0; slots != nullptr && i < n; ++i) {
            PrintRecord(("slot" + std::to_string(i)).c_str(), slots[i]);
            FSInfoFree(slots[i]);
        }
        free(slots);
        OLIBCSzListFree(list);
        return 0;
    }
    if (cmd == "fsget" && n == 1) {
        FS_INFO *info = nullptr;
        printf("count=%d\n", FSInfoGet(a[1].c_str(), &info));
        PrintRecord("record", info);
        FSInfoFree(info);
        return 0;
    }
    if (cmd == "fsenum" && n == 2) {
        SzList *list = OLIBCSzListAlloc(512);
        // "-" gives a null path; the second argument is the filter's integer field.
        FS_PATH_FILTER filter = {a[1] == "-" ? nullptr : a[1].c_str(), atoi(a[2].c_str())};
        printf("ret=%d\n", fs_path_enum(&list, &filter));
        for (int i = 0; i < list->count; ++i) printf("mnt=%s\n", OLIBCSzListGet(list, i));
        OLIBCSzListFree(list);
        return 0;
    }
    if (cmd == "fusemount" && n == 2) return Ret(FuseMount(a[1], a[2]));
    if (cmd == "avail" && n == 1) {
        printf("avail=%llu\n", static_cast<unsigned long long>(fs_get_fs_avail_size(a[1].c_str())));
        return 0;
    }
    if (cmd == "exec" && n == 1) return Ret(UPDTExecute(a[1].c_str()));
    if (cmd == "umount" && n == 2) {
        // The NetworkInstall global is set before the call, so UPDTUmount sees the chosen value.
        NetworkInstall = atoi(a[2].c_str());
        return Ret(UPDTUmount(a[1].c_str()));
    }
    if (cmd == "rootguard" && n == 1) {
        // The system-partition guard's whole life: an unmount with nothing held, then "-"
        // nothing, "adopt" or a device to mount, then the end of its scope.
        orva::RootPartitionMount root;
        printf("unheld_unmount=%d\n", root.Unmount());
        if (a[1] == "adopt") {
            root.Adopt();
        } else if (a[1] != "-") {
            printf("mount=%d\n", root.Mount(a[1].c_str()));
        }
        printf("held=%d\n", root.held());
        return 0;
    }
    if (cmd == "mountroot" && n >= 1) {
        // Each device is mounted in its own call, and one result line is printed per device.
        for (size_t i = 1; i <= n; ++i) printf("ret=%d\n", UPDTMountRootPartition(a[i].c_str()));
        return 0;
    }
    if (cmd == "rmstaged" && n == 1) {
        // The staging path goes into the global VolumePath, truncated to its size, before the
        // removal runs.
        snprintf(VolumePath, sizeof VolumePath, "%s", a[1].c_str());
        UPDTRemoveStagedFiles();
        return 0;
    }
    if (cmd == "rmboot" && n == 1) return Ret(UPDTRemoveBootFile(a[1].c_str()));
    return Usage();
}

}  // namespace

// Commands separated by "," run one after the other in this one process.
int main(int argc, char **argv) {
    if (argc < 2) return Usage();
    // Line buffering sends each output line out as soon as it is complete.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Args cmd;
    // The extra pass at i == argc acts as a closing ",", so the last command runs too.
    for (int i = 1; i <= argc; ++i) {
        if (i < argc && strcmp(argv[i], ",") != 0) {
            cmd.emplace_back(argv[i]);
            continue;
        }
        // A leading, trailing or doubled "," leaves an empty command and ends the run with usage.
        if (cmd.empty()) return Usage();
        // The first command that fails stops the chain, and its status becomes the exit status.
        if (const int rc = Run(cmd); rc != 0) return rc;
        cmd.clear();
    }
    return 0;
}
