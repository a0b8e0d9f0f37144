// The virtual appliance's kernel, RAM disk and QEMU run (see machine.h).
#include "sandbox/vm/machine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "sandbox/sandbox_internal.h"

// Declared here because posix_spawn below passes the host's environment to QEMU unchanged.
extern char **environ;

namespace sandbox::vm {
namespace {

// The modules the guest loads, in an order that satisfies their dependencies (the package
// ships no modules.dep; it is made by depmod on installation).
constexpr const char *kModules[] = {
    "drivers/virtio/virtio_ring.ko",          "drivers/virtio/virtio.ko",
    "drivers/virtio/virtio_pci_modern_dev.ko", "drivers/virtio/virtio_pci_legacy_dev.ko",
    "drivers/virtio/virtio_pci.ko",           "drivers/block/virtio_blk.ko",
    "fs/fuse/fuse.ko",
};

// Returns the name of an entry of dir that starts with prefix, or "" when the directory cannot be
// opened or nothing matches. With several matches, the one readdir lists last is kept, so the
// choice follows directory order.
std::string OnlyEntry(const std::string &dir, const std::string &prefix) {
    std::string found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            // rfind(prefix, 0) == 0 is a starts-with test; "." and ".." are excluded in case the
            // prefix is empty.
            if (name.rfind(prefix, 0) == 0 && name != "." && name != "..") found = name;
        }
        closedir(d);
    }
    return found;
}

// QEMU, killed and reaped if it is still running when the owner goes.
class Qemu {
  public:
    explicit Qemu(pid_t pid) : pid_(pid) {}
    // A pid of -1, set once Exited has reaped the process, makes the destructor do nothing.
    // Otherwise the process is killed and waited for, so no zombie outlives the run.
    ~Qemu() {
        if (pid_ > 0) {
            (void)kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
    }
    // Copies are deleted because two owners would both kill and wait on one pid.
    Qemu(const Qemu &) = delete;
    Qemu &operator=(const Qemu &) = delete;
    // True when it has exited (reaped), false while it runs.
    bool Exited() {
        if (pid_ <= 0) return true;
        int status;
        // With WNOHANG, waitpid returns 0 while the child runs. Any result other than the pid
        // counts as still running.
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // Forgetting the pid keeps later calls and the destructor from signalling a reaped pid
        // that the system may have reused.
        pid_ = -1;
        return true;
    }

  private:
    pid_t pid_;
};

}  // namespace

// The directory is the variable's value when it is set and non-empty, else the default. An image
// "vmlinuz-R" gives release "R", and the modules are looked for in <dir>/lib/modules/R.
std::optional<Kernel> FindKernel(std::string *missing) {
    const char *env = getenv(kKernelDirVariable);
    const std::string dir = env != nullptr && *env != '\0' ? env : kDefaultKernelDir;
    const std::string image = OnlyEntry(dir + "/boot", "vmlinuz-");
    if (image.empty()) {
        *missing = "the kernel package (no " + dir +
                   "/boot/vmlinuz-*: scripts/setup.sh unpacks linux-image-cloud-amd64 there, or set " +
                   kKernelDirVariable + ")";
        return std::nullopt;
    }
    // sizeof counts the terminating NUL, so sizeof "vmlinuz-" - 1 is 8, the prefix's length.
    const std::string release = image.substr(sizeof "vmlinuz-" - 1);
    Kernel k{dir + "/boot/" + image, dir + "/lib/modules/" + release};
    struct stat st;
    // Only the first listed module is checked, as the sign that the modules tree was unpacked.
    if (stat((k.modules + "/kernel/" + kModules[0]).c_str(), &st) != 0) {
        *missing = "the kernel's modules (" + k.modules + "/kernel/" + kModules[0] + ")";
        return std::nullopt;
    }
    return k;
}

std::string MissingForVm() {
    // Checks run QEMU, then kernel, then busybox, and only the first thing missing is reported.
    if (access(kQemu, X_OK) != 0) return std::string("QEMU (") + kQemu + ", Debian package qemu-system-x86)";
    std::string missing;
    if (!FindKernel(&missing)) return missing;
    if (access(kHostBusybox, X_OK) != 0) {
        return std::string("busybox (") + kHostBusybox + ", Debian package busybox-static)";
    }
    return "";
}

Initramfs BaseInitramfs(const Kernel &kernel, const std::string &script) {
    Initramfs archive;
    archive.AddHostFile("/bin/busybox", kHostBusybox);
    std::string load;
    for (const char *m : kModules) {
        // The module's file name without its directories: "fs/fuse/fuse.ko" becomes "fuse.ko", so
        // every module sits flat in /lib/modules.
        const std::string name = std::string(m).substr(std::string(m).rfind('/') + 1);
        archive.AddHostFile("/lib/modules/" + name, kernel.modules + "/kernel/" + m);
        // A failed insmod is echoed to the console but does not stop /init.
        load += "insmod /lib/modules/" + name + " || echo insmod " + name + " failed\n";
    }
    // Mount points must exist in the archive before /init mounts onto them; the other directories
    // are on the PATH that /init sets.
    for (const char *d : {"/proc", "/sys", "/dev", "/tmp", "/run", "/sbin", "/usr/bin", "/usr/sbin"}) {
        archive.AddDirectory(d);
    }
    // $? after /bin/sh is the command's exit status, printed after the marker so that RunVm can
    // parse it. poweroff -f then ends QEMU, which runs with -no-reboot.
    archive.AddFile("/init",
                    "#!/bin/busybox sh\n"
                    "/bin/busybox --install -s /bin\n"
                    "export PATH=/bin:/sbin:/usr/bin:/usr/sbin HOME=/root LANG=C\n"
                    "mount -t proc proc /proc; mount -t sysfs sys /sys\n"
                    "mount -t devtmpfs dev /dev; mount -t tmpfs tmp /tmp; mount -t tmpfs run /run\n" +
                        load +
                        "for d in /sys/block/vd*; do\n"
                        "  [ -e \"$d/serial\" ] || continue\n"
                        "  s=$(cat \"$d/serial\")\n"
                        "  mknod \"/dev/$s\" b $(tr : ' ' < \"$d/dev\")\n"
                        "  for p in \"$d\"/vd*; do\n"
                        "    [ -e \"$p/partition\" ] && mknod \"/dev/$s$(cat \"$p/partition\")\" b $(tr : ' ' < \"$p/dev\")\n"
                        "  done\n"
                        "done\n"
                        "/bin/sh /orva-vm-command\n"
                        "echo \"" + kStatusMarker + "$?\"\n"
                        "sync\n"
                        "poweroff -f\n",
                    0755);
    archive.AddFile("/orva-vm-command", script, 0755);
    return archive;
}

// Writes the archive as work/initramfs.cpio and boots it through the VmBoot overload with its
// default command line. WriteHostFile's text is empty on success; any other text is thrown.
VmResult RunVm(const Kernel &kernel, const Initramfs &initramfs, const std::vector<VmDisk> &disks,
               std::chrono::milliseconds limit, const std::string &work) {
    VmBoot boot;
    boot.kernel = kernel.image;
    boot.initrd = work + "/initramfs.cpio";
    std::string e = WriteHostFile(boot.initrd, initramfs.Bytes(), 0644);
    if (!e.empty()) throw std::runtime_error(e);
    return RunVm(boot, disks, limit, work);
}

VmResult RunVm(const VmBoot &boot, const std::vector<VmDisk> &disks, std::chrono::milliseconds limit,
               const std::string &work) {
    const std::string console = work + "/console.log";
    const std::string qemu_log = work + "/qemu.log";
    (void)unlink(console.c_str());
    const bool kvm = access("/dev/kvm", R_OK | W_OK) == 0;
    std::vector<std::string> argv = {kQemu, "-nodefaults", "-machine", kvm ? "q35,accel=kvm" : "q35,accel=tcg",
                                     "-m", "512", "-display", "none", "-no-reboot",
                                     "-serial", "file:" + console, "-kernel", boot.kernel,
                                     "-initrd", boot.initrd, "-append", boot.append};
    // The suffix is added to every disk's file node.
    const std::string read_only = boot.read_only_disks ? ",read-only=on" : "";
    for (size_t i = 0; i < disks.size(); ++i) {
        const VmDisk &d = disks[i];
        const std::string n = std::to_string(i);
        // The nodes are named by index, so the second disk's file node is "disk1".
        argv.insert(argv.end(), {"-blockdev", "driver=file,filename=" + d.image + ",node-name=disk" + n + read_only});
        std::string node = "disk" + n;
        if (!d.log.empty()) {
            // For a logged disk, a blklogwrites node "loggedN" is stacked on "diskN" with "logN"
            // as its log, and the guest's device is attached to it, so every write passes the
            // logger.
            argv.insert(argv.end(), {"-blockdev", "driver=file,filename=" + d.log + ",node-name=log" + n,
                                     "-blockdev", "driver=blklogwrites,file=disk" + n + ",log=log" + n +
                                                      ",node-name=logged" + n + ",log-sector-size=512"});
            node = "logged" + n;
        }
        // The serial is the name /init gives the device node.
        argv.insert(argv.end(), {"-device", "virtio-blk-pci,drive=" + node + ",serial=" + d.serial});
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // QEMU's stdin is /dev/null, and its stdout and stderr both go to qemu.log, which is truncated
    // each run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, qemu_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    // posix_spawn returns an error number instead of setting errno, which is why spawned is passed
    // to ErrnoText.
    const int spawned = posix_spawn(&pid, kQemu, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error(std::string("cannot start ") + kQemu + ": " + ErrnoText(spawned));
    VmResult result;
    {
        // When this scope ends, the Qemu object kills and reaps a machine still running after a
        // timeout or a silent stop.
        Qemu qemu(pid);
        while (!qemu.Exited()) {
            const auto now = std::chrono::steady_clock::now();
            if (now - start > limit) {
                result.timed_out = true;
                break;  // the owner kills it
            }
            struct stat st;
            // Used only when silent_limit is set and no output has been seen yet. first_output is
            // the first 20 ms poll that finds the console non-empty, so it can run up to one poll
            // late.
            if (boot.silent_limit.count() > 0 && result.first_output.count() == 0) {
                if (stat(console.c_str(), &st) == 0 && st.st_size > 0) {
                    result.first_output = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
                } else if (now - start > boot.silent_limit) {
                    result.silent = true;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Measured after the Qemu object is gone, so elapsed includes killing and reaping.
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    (void)ReadHostFile(console, &result.console);
    std::string log;
    if (ReadHostFile(qemu_log, &log) && !log.empty()) result.console += "\n--- qemu\n" + log;
    // The last marker counts. "orva-vm-status 3" yields 3, since sizeof kStatusMarker - 1 skips
    // the marker's 15 characters. Without a marker, status stays -1.
    const size_t at = result.console.rfind(kStatusMarker);
    if (at != std::string::npos) result.status = atoi(result.console.c_str() + at + sizeof kStatusMarker - 1);
    return result;
}

}  // namespace sandbox::vm
