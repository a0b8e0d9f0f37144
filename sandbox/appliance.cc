// The Appliance itself: its holder process, the throwaway root the holder builds, start and
// stop, and its mount table. Process layout:
//
//   test process ── holder (private mount/IPC [/net/uts] namespaces; owns the state tmpfs, the
//   │                       overlay root and the loop devices; waits on a pipe from the test
//   │                       process and dies with it)
//   └── run child (joins the holder's namespaces, unshares a PID namespace)
//        └── pid 1 (mounts a fresh /proc, chroots into the root)
//             └── pid 2: the command
//
// The holder mounts a tmpfs over /tmp in its own mount namespace and keeps all state there
// (overlay upper layer, images, kernel entries), so nothing is left on the host's disk when any
// of these processes dies. Every child carries PR_SET_PDEATHSIG=SIGKILL, so a dying test process
// takes the holder and any running command with it; the loop devices are attached with
// autoclear and detach when the holder's namespace goes away.
#include "sandbox/sandbox.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "sandbox/sandbox_internal.h"

#ifndef ORVA_UPDATER_BINARY
#define ORVA_UPDATER_BINARY ""
#endif
#ifndef ORVA_SANDBOX_CKSUM
#define ORVA_SANDBOX_CKSUM ""
#define ORVA_SANDBOX_CKSUM_INSTALLED ""
#endif

namespace sandbox {

namespace {

// /bin/umount on an appliance's root: busybox's, and the -R of the appliance's own umount, which
// busybox lacks: every mount at or under each mount point named, the deepest first, stopping at
// the first that fails (status 32, as for a mount point that is not mounted).
// The script's text after its first lines, which name busybox.
constexpr char kUmountScript[] = R"(# /bin/umount of the simulated appliance (written by the appliance sandbox).
case " $* " in *" -R "*) ;; *) exec "$busybox" umount "$@" ;; esac
flags=
for a in "$@"; do
    case "$a" in -R) ;; -*) flags="$flags $a" ;; esac
done
status=0
for a in "$@"; do
    case "$a" in -*) continue ;; esac
    t=${a%/}
    mounts=$(while read -r _ _ _ _ mp _; do
        mp=$(printf '%b' "$mp")
        case "$mp" in "${t:-/}" | "$t"/*) printf '%s\n' "$mp" ;; esac
    done < /proc/self/mountinfo | "$busybox" sort -r)
    if [ -z "$mounts" ]; then
        echo "umount: $a: not mounted." >&2
        status=32
        continue
    fi
    printf '%s\n' "$mounts" | while IFS= read -r mp; do
        "$busybox" umount $flags "$mp" || exit 32
    done || status=32
done
exit $status
)";

// The paths of the static busybox's applets, relative to "/". Throws naming what is missing.
std::vector<std::string> BusyboxApplets() {
    std::string head;
    static const char kElfMagic[] = {0x7f, 'E', 'L', 'F'};
    if (!ReadHostFile(kBusybox, &head) || head.compare(0, 4, kElfMagic, 4) != 0)
        Throw(std::string("an appliance's root needs a static busybox at ") + kBusybox +
              " (Debian package busybox-static)");
    FILE *p = popen((std::string(kBusybox) + " --list-full 2>/dev/null").c_str(), "re");
    if (p == nullptr) ThrowErrno("run busybox --list-full");
    std::vector<std::string> applets;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string a(line);
        while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
        if (!a.empty() && a[0] != '/' && a.find("..") == std::string::npos) applets.push_back(a);
    }
    const int status = pclose(p);
    if (applets.empty() || status != 0)
        Throw(std::string(kBusybox) +
              " --list-full lists no applet: an appliance's root needs "
              "a static busybox (Debian package busybox-static)");
    return applets;
}

// Whether an ELF program has a program interpreter (needs shared objects to start).
bool HasInterpreter(const std::string &elf) {
    Elf64_Ehdr eh{};
    if (elf.size() < sizeof eh) return true;
    std::memcpy(&eh, elf.data(), sizeof eh);
    for (uint16_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        const uint64_t at = eh.e_phoff + uint64_t{i} * sizeof ph;
        if (at > elf.size() || elf.size() - at < sizeof ph) return true;
        std::memcpy(&ph, elf.data() + at, sizeof ph);
        if (ph.p_type == PT_INTERP) return true;
    }
    return false;
}

// The static cksum of an appliance's root: installed beside the running program (where the
// package puts it), else the one of the build tree. Its content; throws naming what is missing.
std::string ApplianceCksum() {
    std::vector<std::string> tried;
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::string installed = ORVA_SANDBOX_CKSUM_INSTALLED;
    if (!error && !installed.empty())
        tried.push_back((self.parent_path() / installed).lexically_normal().string());
    tried.push_back(ORVA_SANDBOX_CKSUM);
    for (const std::string &path : tried) {
        std::string content;
        if (!ReadHostFile(path, &content)) continue;
        if (HasInterpreter(content))
            Throw("an appliance's root needs a static cksum, and " + path +
                  " is not static: run on the host's root");
        return content;
    }
    Throw("an appliance's root needs the static cksum orva-sandbox-cksum: none at " +
          tried.front() + (tried.size() > 1 ? " nor " + tried.back() : std::string()));
}

}  // namespace

std::string Appliance::State::BuildRoot(int log_fd, int fuse_fd, std::vector<int> *loops) {
    const Options &o = options;
    std::string e;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make the mount namespace private: " + ErrnoText(errno);
    if (mount("orva-sandbox", "/tmp", "tmpfs", 0, "mode=0755") != 0)
        return "cannot mount tmpfs: " + ErrnoText(errno);
    for (const char *d : {"", "/upper", "/work", "/root", "/kernel", "/img", "/devs", "/mnt"})
        if (!(e = MkdirP(state + d)).empty()) return e;
    std::string lower = "/";
    if (o.appliance_root) {
        lower = state + "/lower";
        if (!(e = BuildApplianceLower(lower)).empty()) return e;
    }
    std::string ovl =
        "lowerdir=" + lower + ",upperdir=" + state + "/upper,workdir=" + state + "/work";
    if (mount("orva-sandbox", root.c_str(), "overlay", 0, ovl.c_str()) != 0)
        return "overlayfs unavailable (mount of the throwaway root failed): " + ErrnoText(errno);

    // Fresh, empty, writable places.
    if (!(e = MountTmpfs(root + "/tmp", "mode=1777")).empty()) return e;
    if (!(e = MountTmpfs(root + "/run", "mode=0755")).empty()) return e;
    if (!(e = MountTmpfs(root + "/var/log", "mode=0755")).empty()) return e;
    for (const char *d : {"/etc.defaults", "/usr/orva", "/var/packages", "/var/lib", "/root"})
        if (!(e = MkdirP(root + d)).empty()) return e;
    if (!(e = MkdirP(root + kPrivateDir + std::string("/tools"))).empty()) return e;
    {
        const std::string media = root + kMediaDir, images = state + "/img";
        if (!(e = MkdirP(media)).empty()) return e;
        if (mount(images.c_str(), media.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, media.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return "bind the device images at " + std::string(kMediaDir) + ": " + ErrnoText(errno);
    }

    // /dev: the usual character devices, the partitions, and the log socket.
    std::string dev = root + "/dev";
    if (mount("orva-sandbox", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return "mount tmpfs on /dev: " + ErrnoText(errno);
    struct {
        const char *name;
        unsigned major, minor;
    } chars[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                 {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
    for (const auto &c : chars) {
        std::string p = dev + "/" + c.name;
        if (mknod(p.c_str(), S_IFCHR | 0666, makedev(c.major, c.minor)) != 0)
            return "mknod " + p + ": " + ErrnoText(errno);
        chmod(p.c_str(), 0666);
    }
    for (auto [name, target] : {std::pair{"fd", "/proc/self/fd"},
                                {"stdin", "/proc/self/fd/0"},
                                {"stdout", "/proc/self/fd/1"},
                                {"stderr", "/proc/self/fd/2"}}) {
        if (symlink(target, (dev + "/" + name).c_str()) != 0)
            return "symlink /dev/" + std::string(name) + ": " + ErrnoText(errno);
    }
    if (!(e = MountTmpfs(dev + "/shm", "mode=1777")).empty()) return e;
    if (!(e = MkdirP(dev + "/pts")).empty()) return e;
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string p = dev + "/log";
        if (p.size() >= sizeof addr.sun_path) return "socket path too long: " + p;
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        if (bind(log_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return "bind /dev/log: " + ErrnoText(errno);
        chmod(p.c_str(), 0666);
    }

    // /sys: the real one, read-only; the DMI entry from the options.
    std::string sys = root + "/sys";
    if (mount("sysfs", sys.c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
        return "mount sysfs: " + ErrnoText(errno);
    if (o.bios_version) {
        // sysfs cannot grow a DMI directory, so /sys/class becomes a tmpfs holding only it.
        if (!(e = MountTmpfs(sys + "/class", "mode=0755")).empty()) return e;
        if (!(e = MkdirP(sys + "/class/dmi/id")).empty()) return e;
        if (!(e = WriteHostFile(sys + "/class/dmi/id/bios_version", *o.bios_version + "\n", 0444))
                 .empty())
            return e;
    }

    // Installed system or installation environment.
    std::string initrd = root + "/initrd";
    if (o.installed_system) {
        if (!(e = MkdirP(initrd)).empty()) return e;
    } else if (rmdir(initrd.c_str()) != 0 && errno != ENOENT && unlink(initrd.c_str()) != 0) {
        return "remove /initrd: " + ErrnoText(errno);
    }

    // The cksum the stand-in of the appliance's cksum calls: the host's GNU cksum (on an
    // appliance's root, the sandbox's static one: the same POSIX CRC); and the host's static
    // busybox, which the appliance's sync runs (on any root).
    std::string gnu;
    if (o.appliance_root)
        gnu = appliance_cksum;
    else if (!ReadHostFile(kCksumTool, &gnu))
        return "host has no /usr/bin/cksum";
    if (!(e = WriteHostFile(root + kPrivateDir + "/gnu-cksum", gnu, 0755)).empty()) return e;
    std::string busybox;
    if (!ReadHostFile(kBusybox, &busybox))
        return "host has no " + std::string(kBusybox) + " (Debian package busybox-static)";
    if (!(e = WriteHostFile(root + kPrivateDir + "/busybox", busybox, 0755)).empty()) return e;

    // Kernel entries, bound over /proc/sys/kernel by every run.
    std::string kernel_dir = state + "/kernel";
    if (mount("orva-sandbox", kernel_dir.c_str(), "fuse", MS_NOSUID | MS_NODEV,
              KernelEntries::MountData(fuse_fd).c_str()) != 0)
        return "FUSE unavailable (mount for /proc/sys/kernel): " + ErrnoText(errno);

    // Data volumes.
    for (const auto &[path, mib] : o.volumes) {
        if (o.volume_devices.count(path)) continue;  // mounted below, once its device exists
        if (!(e = MountTmpfs(root + "/" + Relative(path),
                             "mode=0755,size=" + std::to_string(mib) + "m"))
                 .empty())
            return e;
    }

    // Partitions: an image per device, formatted with its files, on a loop device.
    if (!(e = MakePartitions(loops)).empty()) return e;
    for (const auto &[path, device] : o.volume_devices) {
        std::string where = root + "/" + Relative(path);
        std::string node = state + "/devs/" + DeviceName(device);
        if (!(e = MkdirP(where)).empty()) return e;
        if (mount(node.c_str(), where.c_str(), "ext4", MS_NOSUID, nullptr) != 0)
            return "mount the volume " + path + " (" + device + "): " + ErrnoText(errno);
    }
    return "";
}

std::string Appliance::State::BuildApplianceLower(const std::string &lower) const {
    std::string e;
    for (const char *d :
         {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/lib", "/lib", "/etc", "/dev", "/proc",
          "/sys", "/tmp", "/run", "/var/log", "/var/lib", "/root", "/mnt"})
        if (!(e = MkdirP(lower + d)).empty()) return e;
    std::string busybox;
    if (!ReadHostFile(kBusybox, &busybox)) return std::string("cannot read ") + kBusybox;
    if (!(e = WriteHostFile(lower + kBusybox, busybox, 0755)).empty()) return e;
    if (!(e = WriteHostFile(lower + "/bin/umount",
                            std::string("#!") + kBusybox + " sh\nbusybox=" + kBusybox + "\n" + kUmountScript,
                            0755))
             .empty())
        return e;
    for (const std::string &applet : applets) {
        const std::string path = lower + "/" + applet;
        if (access(path.c_str(), F_OK) == 0) continue;
        if (!(e = MkdirP(path.substr(0, path.rfind('/')))).empty()) return e;
        if (symlink(kBusybox, path.c_str()) != 0)
            return "symlink " + applet + ": " + ErrnoText(errno);
    }
    if (!(e = WriteHostFile(lower + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644))
             .empty())
        return e;
    if (!(e = WriteHostFile(lower + "/etc/group", "root:x:0:\n", 0644)).empty()) return e;
    if (symlink("/proc/self/mounts", (lower + "/etc/mtab").c_str()) != 0)
        return "symlink /etc/mtab: " + ErrnoText(errno);
    return "";
}

int Appliance::State::HolderMain(int ready_w, int control_r, int log_fd, int fuse_fd) {
    auto fail = [&](const std::string &msg) {
        WriteAll(ready_w, "error: " + msg);
        return 1;
    };
    int flags = CLONE_NEWNS | CLONE_NEWIPC;
    if (options.network) flags |= CLONE_NEWNET;
    if (!options.hostname.empty()) flags |= CLONE_NEWUTS;
    if (unshare(flags) != 0)
        return fail("cannot create private mount/IPC namespaces (needs CAP_SYS_ADMIN): " +
                    ErrnoText(errno));
    if (!options.hostname.empty() &&
        sethostname(options.hostname.data(), options.hostname.size()) != 0)
        return fail("sethostname: " + ErrnoText(errno));
    if (options.network) {
        Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
        if (!s || ioctl(s.Get(), SIOCGIFFLAGS, &ifr) != 0)
            return fail("network namespace: lo: " + ErrnoText(errno));
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(s.Get(), SIOCSIFFLAGS, &ifr) != 0)
            return fail("network namespace: lo up: " + ErrnoText(errno));
    }
    std::vector<int> loops;
    std::string e = BuildRoot(log_fd, fuse_fd, &loops);
    close(log_fd);
    close(fuse_fd);
    if (!e.empty()) return fail(e);
    WriteAll(ready_w, "ready");
    close(ready_w);
    for (;;) {
        char c;
        ssize_t r = read(control_r, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
    }
    // Orderly end: unmount the root first so that the loop devices are free to detach.
    umount2(root.c_str(), MNT_DETACH);
    umount2("/tmp", MNT_DETACH);
    for (int fd : loops) {
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
    }
    return 0;
}

Appliance::Appliance(Options options) : s_(std::make_unique<State>()) {
    static std::atomic<int> counter{0};
    State &s = *s_;
    s.options = std::move(options);
    for (const auto &[path, device] : s.options.volume_devices) {
        auto size = s.options.volumes.find(path);
        if (size == s.options.volumes.end()) Throw("volume device for no volume: " + path);
        Partition volume;
        volume.device = device;
        volume.fs = "ext4";
        volume.size_mib = size->second;
        s.options.partitions.push_back(volume);
    }
    if (geteuid() != 0) Throw("needs root (running as uid " + std::to_string(geteuid()) + ")");
    if (s.options.appliance_root) {
        if (!s.options.disks.empty())
            Throw("a disk's partition tool is a host program: a disk needs the host's root");
        s.applets = BusyboxApplets();
        s.appliance_cksum = ApplianceCksum();
    }
    s.tag = "orva-sandbox." + std::to_string(getpid()) + "." + std::to_string(++counter);
    s.state = "/tmp/" + s.tag;
    s.root = s.state + "/root";

    s.log_sock.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.log_sock) ThrowErrno("socket");
    int rcvbuf = 4 << 20;
    setsockopt(s.log_sock.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    s.log_stop.Reset(eventfd(0, EFD_CLOEXEC));
    if (!s.log_stop) ThrowErrno("eventfd");
    s.kernel = std::make_unique<KernelEntries>();

    int ready[2], control[2];
    if (pipe2(ready, O_CLOEXEC) != 0) ThrowErrno("pipe");
    Fd ready_r(ready[0]), ready_w(ready[1]);
    if (pipe2(control, O_CLOEXEC) != 0) ThrowErrno("pipe");
    Fd control_r(control[0]);
    s.control.Reset(control[1]);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) ThrowErrno("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        // Keep only what the holder needs: other descriptors of the test process (another
        // Appliance's control pipe, say) must not be held open by this one.
        int keep[4] = {ready_w.Get(), control_r.Get(), s.log_sock.Get(), s.kernel->Fd()};
        for (int i = 0; i < 4; ++i) {
            if (dup2(keep[i], 100 + i) < 0) _exit(1);
        }
        close_range(3, 99, 0);
        close_range(104, ~0U, 0);
        int rc = 1;
        try {
            rc = s.HolderMain(100, 101, 102, 103);
        } catch (...) {
        }
        _exit(rc);
    }
    s.holder = pid;
    ready_w.Reset();
    control_r.Reset();
    std::string answer = ReadAllFd(ready_r.Get());
    if (answer != "ready") {
        s.Stop();
        if (answer.rfind("error: ", 0) == 0) Throw(answer.substr(7));
        Throw("the sandbox holder process died while setting up");
    }
    auto ns = [&](const char *name) {
        Fd fd(open(("/proc/" + std::to_string(pid) + "/ns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) ThrowErrno(std::string("open namespace ") + name);
        return fd;
    };
    try {
        s.ns_mnt = ns("mnt");
        s.ns_ipc = ns("ipc");
        if (s.options.network) s.ns_net = ns("net");
        if (!s.options.hostname.empty()) s.ns_uts = ns("uts");
        s.root_fd.Reset(open(s.Outside(s.root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!s.root_fd) ThrowErrno("open the sandbox root");
    } catch (...) {
        s.Stop();
        throw;
    }
    s.kernel->Start();
    try {
        // Kernel modules must never reach the host's kernel: these answer success and record.
        for (const char *tool : kModuleTools) ResetTool(tool);
        ResetTool(kCksumTool);
        ResetTool(kSyncTool);
    } catch (...) {
        s.Stop();
        throw;
    }
    try {
        s.initial_mounts = MountPoints(Mounts());
    } catch (...) {
        s.Stop();
        throw;
    }
    s.log_thread = std::thread([&s] {
        pollfd fds[2] = {{s.log_sock.Get(), POLLIN, 0}, {s.log_stop.Get(), POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (fds[0].revents) {
                std::lock_guard lock(s.log_mu);
                s.DrainLog();
            }
        }
    });
}

void Appliance::State::Stop() {
    if (log_thread.joinable()) {
        uint64_t one = 1;
        WriteAll(log_stop.Get(), reinterpret_cast<const char *>(&one), sizeof one);
        log_thread.join();
    }
    // Every reference to the namespaces goes before the holder is told to end, so that the
    // namespaces, their mounts and the loop devices go with it.
    kernel.reset();
    root_fd.Reset();
    ns_mnt.Reset();
    ns_ipc.Reset();
    ns_net.Reset();
    ns_uts.Reset();
    control.Reset();
    if (holder > 0) {
        int st;
        while (waitpid(holder, &st, 0) < 0 && errno == EINTR) {
        }
        holder = -1;
    }
    // Loop devices detach asynchronously once their last user is gone; wait for ours.
    for (int i = 0; i < 500; ++i) {
        bool busy = false;
        if (DIR *d = opendir("/sys/block")) {
            while (dirent *de = readdir(d)) {
                if (std::strncmp(de->d_name, "loop", 4) != 0) continue;
                std::string backing;
                if (ReadHostFile(std::string("/sys/block/") + de->d_name + "/loop/backing_file",
                                 &backing) &&
                    backing.find(tag + "/") != std::string::npos)
                    busy = true;
            }
            closedir(d);
        }
        if (!busy) break;
        usleep(10000);
    }
}

Appliance::~Appliance() { s_->Stop(); }

namespace {
std::optional<std::string> &UpdaterOverride() {
    static std::optional<std::string> path;
    return path;
}
}  // namespace

std::string Appliance::UpdaterPath() {
    return UpdaterOverride().value_or(ORVA_UPDATER_BINARY);
}

void Appliance::SetUpdaterPath(const std::string &path) { UpdaterOverride() = path; }

// ---- Mount table.

std::string Appliance::Mounts() const {
    std::string raw;
    if (!ReadHostFile("/proc/" + std::to_string(s_->holder) + "/mounts", &raw))
        ThrowErrno("read the sandbox mount table");
    std::string out;
    std::istringstream in(raw);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dev, dir, rest;
        fields >> dev >> dir;
        std::getline(fields, rest);
        if (dir == s_->root)
            dir.assign(1, '/');
        else if (dir.rfind(s_->root + "/", 0) == 0)
            dir = dir.substr(s_->root.size());
        else
            continue;
        out += dev + " " + dir + rest + "\n";
    }
    return out;
}

bool Appliance::Mounted(const std::string &mountpoint) const {
    std::istringstream in(Mounts());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dev, dir;
        fields >> dev >> dir;
        if (dir == mountpoint) return true;
    }
    return false;
}


}  // namespace sandbox
