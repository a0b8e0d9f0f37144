// The appliance sandbox. Process layout:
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
#include "tests/sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/openat2.h>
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
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/sandbox/kernel_entries.h"
#include "tests/sandbox/syslog_message.h"

#ifndef ORVA_UPDATER_BINARY
// Used only when the build defines no updater path; UpdaterPath then gives an empty string unless
// SetUpdaterPath has been called.
#define ORVA_UPDATER_BINARY ""
#endif

namespace sandbox {
namespace {

// Inside the sandbox: records and outputs of the stand-in tools, the real cksum.
constexpr const char *kPrivateDir = "/.orva-sandbox";
// The first entry of every run's environment. A SetEnv of PATH replaces it, because Launch matches
// entries by their "NAME=" prefix.
constexpr const char *kDefaultPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char *kModuleTools[] = {"/sbin/insmod", "/sbin/rmmod", "/sbin/modprobe"};
constexpr const char *kCksumTool = "/usr/bin/cksum";

// Takes the error number as an argument, so a caller can save errno before later calls overwrite
// it.
std::string ErrnoText(int err) { return std::strerror(err); }

// Every error of the sandbox is raised as std::runtime_error, with its message prefixed by
// "sandbox: ".
[[noreturn]] void Throw(const std::string &what) { throw std::runtime_error("sandbox: " + what); }

// Appends the text of errno as it stands at the call, so nothing that may change errno may run
// between the failing call and this one.
[[noreturn]] void ThrowErrno(const std::string &what) { Throw(what + ": " + ErrnoText(errno)); }

// Owns at most one descriptor and closes it on destruction; -1 means empty. Declaring the move
// constructor suppresses the implicit copies, so ownership can only move.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // The source is left empty, so only one Fd ever closes the descriptor.
    Fd(Fd &&o) noexcept : fd_(o.Release()) {}
    Fd &operator=(Fd &&o) noexcept {
        // The self-check keeps Reset from closing the very descriptor it is about to adopt.
        if (this != &o) Reset(o.Release());
        return *this;
    }
    ~Fd() { Reset(); }
    int Get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it from then on.
    int Release() { return std::exchange(fd_, -1); }
    // Closes the current descriptor before adopting the new one. Reset() with no argument simply
    // empties the Fd.
    void Reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Loops over short writes and retries EINTR. On any other error it returns false with errno left
// from write. A zero-length write returns true at once.
bool WriteAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Writes the string's bytes with no terminating NUL.
bool WriteAll(int fd, const std::string &s) { return WriteAll(fd, s.data(), s.size()); }

// Reads until end of file and retries EINTR. Any other read error also ends the loop and returns
// what was read so far, so callers cannot tell an error from EOF.
std::string ReadAllFd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// Reads a host file; false if it cannot be opened.
bool ReadHostFile(const std::string &path, std::string *out) {
    // O_CLOEXEC here and elsewhere keeps descriptors from reaching programs that forked children
    // exec.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    *out = ReadAllFd(fd.Get());
    return true;
}

// The path without its leading slashes ("" for the root).
std::string Relative(const std::string &path) {
    // For example "//a/b" becomes "a/b", while "/" and "///" both become "".
    size_t i = path.find_first_not_of('/');
    return i == std::string::npos ? std::string() : path.substr(i);
}

// Always yields an absolute dir, even for relative input. Traced for "/a/b/": Relative gives
// "a/b/", the trailing slash is dropped, and the last slash splits it into dir "/a" and name "b".
// For "/x" it gives "/" and "x"; for "/" it gives "/" and an empty name.
void SplitParent(const std::string &path, std::string *dir, std::string *name) {
    std::string rel = Relative(path);
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos) {
        *dir = "/";
        *name = rel;
    } else {
        *dir = "/" + rel.substr(0, slash);
        *name = rel.substr(slash + 1);
    }
}

// ---- Host-side helpers used by the holder while it builds the root (no sandbox resolution:
// the holder works on its own view of the paths it creates).

std::string MkdirP(const std::string &path, mode_t mode = 0755) {
    // Creates each prefix of the path in turn, skipping empty components, so "//x/y" behaves like
    // "/x/y". EEXIST is tolerated. Returns "" on success, otherwise a message naming the failing
    // prefix.
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        cur += "/" + part;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            return "mkdir " + cur + ": " + ErrnoText(errno);
    }
    return "";
}

// fchmod sets the exact mode. The mode given to open is reduced by the umask and has no effect on
// a file that already exists. O_TRUNC replaces any earlier content.
std::string WriteHostFile(const std::string &path, const std::string &content, mode_t mode) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return "create " + path + ": " + ErrnoText(errno);
    if (fchmod(fd.Get(), mode) != 0 || !WriteAll(fd.Get(), content))
        return "write " + path + ": " + ErrnoText(errno);
    return "";
}

// Creates the mount point first. Every tmpfs mounted this way carries MS_NOSUID.
std::string MountTmpfs(const std::string &where, const std::string &opts) {
    if (std::string e = MkdirP(where); !e.empty()) return e;
    if (mount("orva-sandbox", where.c_str(), "tmpfs", MS_NOSUID, opts.c_str()) != 0)
        return "mount tmpfs on " + where + ": " + ErrnoText(errno);
    return "";
}

// Runs a host program (holder only, before any command runs); returns its output on failure.
std::string RunHostProgram(const std::vector<std::string> &argv) {
    // Returns "" on exit status 0, otherwise the program's combined output in the message. execv
    // does no PATH search, so argv[0] must be a full path.
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return "pipe: " + ErrnoText(errno);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return "fork: " + ErrnoText(errno);
    if (pid == 0) {
        // dup2 clears O_CLOEXEC on the copies, so both stdout and stderr of the program reach the
        // pipe while the original pipe ends close at exec.
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent's write end must close first; otherwise ReadAllFd would never see EOF.
    close(pipefd[1]);
    std::string out = ReadAllFd(pipefd[0]);
    close(pipefd[0]);
    int st = 0;
    // Retries waitpid on EINTR so that st always holds the child's real status.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return "";
    // 127 is what the child exits with when execv fails, so the message hints at a missing
    // program.
    std::string what = WIFEXITED(st) && WEXITSTATUS(st) == 127 ? " (missing?)" : "";
    return argv[0] + what + " failed: " + out;
}

// Attaches `image` to a free loop device with autoclear; returns the open loop descriptor.
int AttachLoop(const std::string &image, std::string *error) {
    // Returns an open descriptor of the configured loop device and gives up its own descriptors of
    // the control device and the image. On failure it returns -1 with *error set.
    Fd ctl(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!ctl) {
        *error = "loop devices unavailable: /dev/loop-control: " + ErrnoText(errno);
        return -1;
    }
    Fd backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!backing) {
        *error = "open " + image + ": " + ErrnoText(errno);
        return -1;
    }
    // LOOP_CTL_GET_FREE and LOOP_CONFIGURE are separate calls, so another process can take the
    // device in between. Up to 50 rounds are tried.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int n = ioctl(ctl.Get(), LOOP_CTL_GET_FREE);
        if (n < 0) {
            *error = "loop devices unavailable: LOOP_CTL_GET_FREE: " + ErrnoText(errno);
            return -1;
        }
        std::string dev = "/dev/loop" + std::to_string(n);
        Fd loop;
        // A device number just handed out may not have its node yet. ENOENT is retried every 10
        // ms, up to 100 times (about one second); any other open error stops at once.
        for (int i = 0; i < 100 && !loop; ++i) {
            loop.Reset(open(dev.c_str(), O_RDWR | O_CLOEXEC));
            if (!loop && errno == ENOENT)
                usleep(10000);
            else if (!loop)
                break;
        }
        if (!loop) {
            *error = "loop devices unavailable: " + dev + ": " + ErrnoText(errno);
            return -1;
        }
        // LOOP_CONFIGURE sets the backing file and the flags in one call. With autoclear, the
        // device detaches once its last user closes it.
        loop_config cfg{};
        cfg.fd = static_cast<__u32>(backing.Get());
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        // snprintf cuts the image path to LO_NAME_SIZE bytes, terminator included.
        std::snprintf(reinterpret_cast<char *>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s",
                      image.c_str());
        // Release keeps the Fd destructor from closing the descriptor being returned.
        if (ioctl(loop.Get(), LOOP_CONFIGURE, &cfg) == 0) return loop.Release();
        if (errno != EBUSY) {
            *error = "loop devices unavailable: LOOP_CONFIGURE " + dev + ": " + ErrnoText(errno);
            return -1;
        }
        // Another process took the device between the two calls; ask again.
    }
    *error = "loop devices unavailable: no free loop device";
    return -1;
}

// For example "/dev/orvaboot1" gives "orvaboot1". A name without the "/dev/" prefix comes back
// unchanged.
std::string DeviceName(const std::string &device) {
    std::string d = device;
    if (d.rfind("/dev/", 0) == 0) d = d.substr(5);
    return d;
}

// The appliance's cksum (the script of its stand-in): "-o 3" selects the POSIX CRC, which GNU
// cksum prints without options.
const char kCksumScript[] = R"(# cksum as the appliance has it: "-o 3" (the POSIX CRC) is what GNU cksum does by default.
if [ "$1" = "-o" ] && [ "$2" = "3" ]; then
    shift 2
elif [ "$1" = "-o3" ]; then
    shift
fi
exec /.orva-sandbox/gnu-cksum "$@"
)";

// The script a stand-in the sandbox installs itself starts with, or null for any other path.
const char *OwnToolScript(const std::string &path) {
    if (path == kCksumTool) return kCksumScript;
    for (const char *tool : kModuleTools)
        if (path == tool) return "";
    return nullptr;
}

// What a run sees at /proc: a proc of the caller's PID namespace, the host's settings under
// /proc/sys and the magic SysRq key out of reach, only the sandbox's own kernel entries
// writable. Only system calls: it runs between fork and exec. Returns false on failure.
struct ProcMounts {
    // Every path is built in the constructor, because Mount runs between fork and exec in a
    // process that may have other threads, where allocating is best avoided. Mount only reads
    // c_str.
    std::string proc, proc_sys, sysrq, kernel_src, kernel_dst;
    explicit ProcMounts(const std::string &root, const std::string &state)
        : proc(root + "/proc"),
          proc_sys(proc + "/sys"),
          sysrq(proc + "/sysrq-trigger"),
          kernel_src(state + "/kernel"),
          kernel_dst(proc + "/sys/kernel") {}
    // Order matters. First a fresh proc. Then /proc/sys is bound onto itself and remounted
    // read-only. Then sysrq-trigger is made read-only if it exists. Last, the kernel-entry
    // directory is bound over /proc/sys/kernel as a mount of its own, outside the read-only bind.
    // The first failing step ends the chain with false.
    bool Mount() const {
        // Runs share the holder's mount namespace, so without this detach each run's /proc would
        // stack on the last. A failure (nothing mounted yet) is ignored.
        umount2(proc.c_str(), MNT_DETACH);  // the previous run's
        return mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) ==
                   0 &&
               mount(proc_sys.c_str(), proc_sys.c_str(), nullptr, MS_BIND | MS_REC, nullptr) ==
                   0 &&
               mount(nullptr, proc_sys.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                     nullptr) == 0 &&
               (access(sysrq.c_str(), F_OK) != 0 ||
                (mount(sysrq.c_str(), sysrq.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                 mount(nullptr, sysrq.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                       nullptr) == 0)) &&
               mount(kernel_src.c_str(), kernel_dst.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
};

// The mount points of a mount table as Appliance::Mounts gives it, in its order.
std::vector<std::string> MountPoints(const std::string &table) {
    // Takes the second whitespace-separated field of each line. A line with fewer fields adds an
    // empty string, so positions stay aligned with the table.
    std::vector<std::string> points;
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dev, dir;
        fields >> dev >> dir;
        points.push_back(dir);
    }
    return points;
}

}  // namespace

// All of an Appliance's state, held through s_. The holder process keeps the namespaces alive, and
// the ns_* descriptors let later forks join them.
struct Appliance::State {
    Options options;
    std::string tag;    // "orva-sandbox.<pid>.<n>": names the state and the loop backing files
    std::string state;  // "/tmp/<tag>" in the holder's namespace
    std::string root;   // state + "/root"
    // Set after fork; Stop reaps the holder and sets this back to -1, so a second Stop waits for
    // nothing.
    pid_t holder = -1;
    Fd control;  // write end; closing it ends the holder
    // Every file method passes this as the root for openat2 with RESOLVE_IN_ROOT, so paths resolve
    // as they would inside the appliance.
    Fd root_fd;  // O_PATH on the root, reached through the holder
    // ns_net and ns_uts stay empty (-1) unless the options asked for those namespaces. Launch and
    // Inside skip negative descriptors.
    Fd ns_mnt, ns_ipc, ns_net, ns_uts;
    // Pairs in SetEnv order, laid over the default environment at each Launch.
    std::vector<std::pair<std::string, std::string>> env;
    // An id is assigned on first use from the map's size, giving 0, 1, 2 and so on. It names the
    // tool's files under /.orva-sandbox/tools.
    std::map<std::string, int> tools;  // path -> id
    std::vector<std::string> initial_mounts;  // mount points (sandbox paths) of a fresh start
    std::optional<PowerCut> armed;            // the cut whose wrapper is in place
    // Serves the FUSE directory bound over /proc/sys/kernel. Stop resets it before the holder is
    // told to end.
    std::unique_ptr<KernelEntries> kernel;

    // System-log catcher.
    Fd log_sock;
    // Writing to this eventfd wakes the log thread's poll, which then returns.
    Fd log_stop;  // eventfd
    std::thread log_thread;
    // mutable, so the const Syslog can drain new datagrams into the list.
    mutable std::mutex log_mu;
    mutable std::vector<SyslogEntry> log;
    size_t log_taken = 0;  // entries already given out by TakeSyslog

    // /proc/<pid>/root shows the holder's mount namespace to the test process; the state tmpfs
    // exists only there. For holder 4242 and root "/tmp/orva-sandbox.10.1/root", the result is
    // "/proc/4242/root/tmp/orva-sandbox.10.1/root".
    std::string Outside(const std::string &path) const {  // holder-view path via /proc
        return "/proc/" + std::to_string(holder) + "/root" + path;
    }
    void DrainLog() const;  // log_mu held
    // Runs in the forked holder. The four descriptors arrive by number after the constructor
    // renumbers them.
    int HolderMain(int ready_w, int control_r, int log_fd, int fuse_fd);
    std::string BuildRoot(int log_fd, int fuse_fd, std::vector<int> *loops);
    std::string Inspect(const std::string &device, const std::string &path, bool list) const;
    // A run of argv, or of fn when it is not null (argv then only names it in messages).
    RunResult Launch(const std::vector<std::string> &argv, const std::function<int()> *fn,
                     std::chrono::milliseconds limit, const std::string &cwd,
                     const std::string &stdin_text);
    void Stop();  // idempotent; also what a half-built Appliance gets from its destructor
    // If the Appliance constructor throws, s_ is still destroyed, so this runs Stop on a partly
    // built State.
    ~State() { Stop(); }
};

// Each recv takes one whole datagram and so makes one entry; a datagram longer than 65536 bytes is
// cut to that length. MSG_DONTWAIT ends the loop once the queue is empty, and any other error ends
// it too.
void Appliance::State::DrainLog() const {
    std::vector<char> buf(65536 + 1);
    for (;;) {
        ssize_t n = recv(log_sock.Get(), buf.data(), buf.size() - 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        std::string raw(buf.data(), static_cast<size_t>(n));
        SyslogEntry e;
        // A sender on a stream socket ends the message with a NUL; the text is exactly what the
        // program formatted, a trailing newline included.
        ParseSyslogMessage(!raw.empty() && raw.back() == '\0' ? raw.substr(0, raw.size() - 1) : raw,
                           &e);
        // raw keeps the datagram as received, including a trailing NUL, beside the parsed fields.
        e.raw = raw;
        log.push_back(std::move(e));
    }
}

// Runs in the holder after its unshare. Every mount it makes lives in that namespace only. Loop
// descriptors are appended to *loops so HolderMain can clear them at the end. Returns "" or the
// first error.
std::string Appliance::State::BuildRoot(int log_fd, int fuse_fd, std::vector<int> *loops) {
    const Options &o = options;
    std::string e;
    // Recursive private propagation comes first, so none of the mounts below reach the host's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make the mount namespace private: " + ErrnoText(errno);
    // This tmpfs hides the host's /tmp, so the "/tmp/<tag>" state path exists only in this
    // namespace and vanishes with it.
    if (mount("orva-sandbox", "/tmp", "tmpfs", 0, "mode=0755") != 0)
        return "cannot mount tmpfs: " + ErrnoText(errno);
    // The "" entry creates the state directory itself, before its subdirectories.
    for (const char *d : {"", "/upper", "/work", "/root", "/kernel", "/img", "/devs", "/mnt"})
        if (!(e = MkdirP(state + d)).empty()) return e;
    // The host's root filesystem is the read-only lower layer, and every write lands in the upper
    // layer on the state tmpfs. A layer holds one filesystem without what is mounted on it, which
    // is why /tmp, /dev, /sys and the others get their own mounts below.
    std::string ovl = "lowerdir=/,upperdir=" + state + "/upper,workdir=" + state + "/work";
    if (mount("orva-sandbox", root.c_str(), "overlay", 0, ovl.c_str()) != 0)
        return "overlayfs unavailable (mount of the throwaway root failed): " + ErrnoText(errno);

    // Fresh, empty, writable places.
    if (!(e = MountTmpfs(root + "/tmp", "mode=1777")).empty()) return e;
    if (!(e = MountTmpfs(root + "/run", "mode=0755")).empty()) return e;
    if (!(e = MountTmpfs(root + "/var/log", "mode=0755")).empty()) return e;
    // These directories are created in the overlay's upper layer, over whatever the host has at
    // those paths.
    for (const char *d : {"/etc.defaults", "/usr/orva", "/var/packages", "/var/lib", "/root"})
        if (!(e = MkdirP(root + d)).empty()) return e;
    if (!(e = MkdirP(root + kPrivateDir + std::string("/tools"))).empty()) return e;

    // /dev: the usual character devices, the partitions, and the log socket.
    std::string dev = root + "/dev";
    // A fresh tmpfs hides the host's /dev, so only the nodes made below exist inside.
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
        // mknod's mode is reduced by the umask, so 0666 is set again explicitly.
        chmod(p.c_str(), 0666);
    }
    for (auto [name, target] : {std::pair{"fd", "/proc/self/fd"},
                                {"stdin", "/proc/self/fd/0"},
                                {"stdout", "/proc/self/fd/1"},
                                {"stderr", "/proc/self/fd/2"}}) {
        // These links point into /proc, which each run mounts for itself, so they resolve to the
        // running process's own descriptors.
        if (symlink(target, (dev + "/" + name).c_str()) != 0)
            return "symlink /dev/" + std::string(name) + ": " + ErrnoText(errno);
    }
    if (!(e = MountTmpfs(dev + "/shm", "mode=1777")).empty()) return e;
    if (!(e = MkdirP(dev + "/pts")).empty()) return e;
    {
        // log_fd is the test process's unbound datagram socket. Binding it at root/dev/log means a
        // program that logs to /dev/log inside the sandbox sends straight to the socket the log
        // thread reads.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string p = dev + "/log";
        // sun_path has a fixed size and needs room for the terminating NUL.
        if (p.size() >= sizeof addr.sun_path) return "socket path too long: " + p;
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        if (bind(log_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return "bind /dev/log: " + ErrnoText(errno);
        // 0666 lets senders that are not root connect to the socket.
        chmod(p.c_str(), 0666);
    }

    // /sys: the real one, read-only; the DMI entry from the options.
    std::string sys = root + "/sys";
    if (mount("sysfs", sys.c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
        return "mount sysfs: " + ErrnoText(errno);
    // The DMI override is applied only when the options set bios_version.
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
    // The installed system gets an /initrd directory and the installation environment has none.
    // For the latter, an empty directory or a file is removed; a missing one is fine, and anything
    // else is an error.
    if (o.installed_system) {
        if (!(e = MkdirP(initrd)).empty()) return e;
    } else if (rmdir(initrd.c_str()) != 0 && errno != ENOENT && unlink(initrd.c_str()) != 0) {
        return "remove /initrd: " + ErrnoText(errno);
    }

    // The host's GNU cksum, which the stand-in of the appliance's cksum calls.
    std::string gnu;
    if (!ReadHostFile(kCksumTool, &gnu)) return "host has no /usr/bin/cksum";
    if (!(e = WriteHostFile(root + kPrivateDir + "/gnu-cksum", gnu, 0755)).empty()) return e;

    // Kernel entries, bound over /proc/sys/kernel by every run.
    std::string kernel_dir = state + "/kernel";
    // The mount data comes from the KernelEntries descriptor. Every run's ProcMounts binds this
    // directory over /proc/sys/kernel.
    if (mount("orva-sandbox", kernel_dir.c_str(), "fuse", MS_NOSUID | MS_NODEV,
              KernelEntries::MountData(fuse_fd).c_str()) != 0)
        return "FUSE unavailable (mount for /proc/sys/kernel): " + ErrnoText(errno);

    // Data volumes.
    for (const auto &[path, mib] : o.volumes) {
        if (!(e = MountTmpfs(root + "/" + Relative(path),
                             "mode=0755,size=" + std::to_string(mib) + "m"))
                 .empty())
            return e;
    }

    // Partitions: an image per device, formatted with its files, on a loop device.
    for (const Partition &p : o.partitions) {
        std::string name = DeviceName(p.device);
        // The device must name one entry directly under /dev, since the name becomes a file name
        // in several directories.
        if (name.empty() || name.find('/') != std::string::npos)
            return "bad partition device name: " + p.device;
        std::string image = state + "/img/" + name + ".img";
        {
            // O_EXCL makes a second partition with the same device name fail here rather than
            // reuse an image.
            Fd fd(open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!fd) return "create " + image + ": " + ErrnoText(errno);
            // A sparse file of size_mib MiB: 16 gives 16 << 20 = 16777216 bytes. The cast comes
            // before the shift so large sizes do not overflow int.
            if (ftruncate(fd.Get(), static_cast<off_t>(p.size_mib) << 20) != 0)
                return "size " + image + ": " + ErrnoText(errno);
        }
        // For ext filesystems the files are laid out in a staging directory "<name>.d", and mke2fs
        // -d copies them into the new filesystem.
        if (p.fs == "ext2" || p.fs == "ext3" || p.fs == "ext4") {
            std::string content = state + "/img/" + name + ".d";
            if (!(e = MkdirP(content)).empty()) return e;
            for (const auto &[path, data] : p.files) {
                std::string full = content + "/" + Relative(path);
                // A path ending in "/" stands for a directory, so "boot/" creates an empty
                // directory and no file.
                if (!path.empty() && path.back() == '/') {
                    if (!(e = MkdirP(full)).empty()) return e;
                    continue;
                }
                std::string dir, base;
                SplitParent(full, &dir, &base);
                if (!(e = MkdirP(dir)).empty()) return e;
                if (!(e = WriteHostFile(full, data, 0644)).empty()) return e;
            }
            // -F lets mke2fs format a regular file without asking, and -q keeps it quiet unless it
            // fails.
            if (!(e = RunHostProgram(
                      {"/sbin/mke2fs", "-q", "-F", "-t", p.fs, "-d", content, image}))
                     .empty())
                return e;
        } else if (p.fs == "vfat") {
            if (!p.files.empty()) return "files on a vfat partition are not supported";
            if (!(e = RunHostProgram({"/sbin/mkfs.vfat", image})).empty()) return e;
        } else if (p.fs != "none") {
            return "unknown filesystem type for " + p.device + ": " + p.fs;
        }
        // The holder keeps the loop descriptor open, so autoclear cannot detach the device while
        // the holder lives.
        int loop = AttachLoop(image, &e);
        if (loop < 0) return e;
        loops->push_back(loop);
        struct stat st {};
        if (fstat(loop, &st) != 0) return "fstat loop: " + ErrnoText(errno);
        // Two nodes with the loop's device number: one in the sandbox's /dev for the program, one
        // under state/devs, where Inspect mounts from outside the root.
        for (const std::string &node : {root + "/dev/" + name, state + "/devs/" + name}) {
            if (mknod(node.c_str(), S_IFBLK | 0660, st.st_rdev) != 0)
                return "mknod " + node + ": " + ErrnoText(errno);
        }
    }
    return "";
}

// Sends the constructor "ready" or "error: <message>" on ready_w. After "ready" it blocks until
// the control pipe reaches EOF, then unmounts and clears its loop devices.
int Appliance::State::HolderMain(int ready_w, int control_r, int log_fd, int fuse_fd) {
    // The constructor reads the whole pipe, so the message arrives in full once the holder exits.
    auto fail = [&](const std::string &msg) {
        WriteAll(ready_w, "error: " + msg);
        return 1;
    };
    // Only the holder unshares, so the test process stays in the host's namespaces and joins the
    // new ones only through descriptors.
    int flags = CLONE_NEWNS | CLONE_NEWIPC;
    if (options.network) flags |= CLONE_NEWNET;
    if (!options.hostname.empty()) flags |= CLONE_NEWUTS;
    // CLONE_NEWUTS is part of the flags whenever a hostname is set, so sethostname changes only
    // the holder's copy.
    if (unshare(flags) != 0)
        return fail("cannot create private mount/IPC namespaces (needs CAP_SYS_ADMIN): " +
                    ErrnoText(errno));
    if (!options.hostname.empty() &&
        sethostname(options.hostname.data(), options.hostname.size()) != 0)
        return fail("sethostname: " + ErrnoText(errno));
    // The loopback interface of a fresh network namespace starts down; SIOCSIFFLAGS brings it up
    // with its other flags kept.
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
    // The test process keeps its own copies of both descriptors, so from here on only those hold
    // the log socket and the FUSE connection open.
    close(log_fd);
    close(fuse_fd);
    if (!e.empty()) return fail(e);
    // "ready" is written only once the whole root is built, and the constructor treats any other
    // answer as a failure.
    WriteAll(ready_w, "ready");
    close(ready_w);
    // Bytes written to the pipe are ignored. read returns 0 only when every write end is closed:
    // through Stop's control.Reset, or because the test process has died.
    for (;;) {
        char c;
        ssize_t r = read(control_r, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
    }
    // Orderly end: unmount the root first so that the loop devices are free to detach.
    umount2(root.c_str(), MNT_DETACH);
    umount2("/tmp", MNT_DETACH);
    // With the root unmounted, each device is detached explicitly rather than waiting for
    // autoclear.
    for (int fd : loops) {
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
    }
    return 0;
}

Appliance::Appliance(Options options) : s_(std::make_unique<State>()) {
    // The counter keeps tags unique among the Appliances of one process: the second one in pid
    // 1234 is tagged "orva-sandbox.1234.2".
    static std::atomic<int> counter{0};
    State &s = *s_;
    s.options = std::move(options);
    if (geteuid() != 0) Throw("needs root (running as uid " + std::to_string(geteuid()) + ")");
    s.tag = "orva-sandbox." + std::to_string(getpid()) + "." + std::to_string(++counter);
    s.state = "/tmp/" + s.tag;
    s.root = s.state + "/root";

    // A datagram socket, left unbound here; the holder binds it at the root's /dev/log.
    s.log_sock.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.log_sock) ThrowErrno("socket");
    int rcvbuf = 4 << 20;
    // 4 << 20 asks for a 4 MiB receive queue, so bursts of messages wait in the queue until the
    // log thread drains them. SO_RCVBUFFORCE needs CAP_NET_ADMIN, and the result is ignored, so a
    // failure leaves the default size.
    setsockopt(s.log_sock.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    s.log_stop.Reset(eventfd(0, EFD_CLOEXEC));
    if (!s.log_stop) ThrowErrno("eventfd");
    // Created before the fork so the holder inherits its FUSE descriptor for the mount.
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
        // The parent-death signal kills the holder with the test process. The getppid check covers
        // a parent that died before prctl took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        // Keep only what the holder needs: other descriptors of the test process (another
        // Appliance's control pipe, say) must not be held open by this one.
        int keep[4] = {ready_w.Get(), control_r.Get(), s.log_sock.Get(), s.kernel->Fd()};
        for (int i = 0; i < 4; ++i) {
            if (dup2(keep[i], 100 + i) < 0) _exit(1);
        }
        // Leaves only stdio and 100..103 open in the holder.
        close_range(3, 99, 0);
        close_range(104, ~0U, 0);
        int rc = 1;
        // Exceptions stay in the holder. _exit keeps the copy from running the test process's
        // destructors and atexit handlers.
        try {
            rc = s.HolderMain(100, 101, 102, 103);
        } catch (...) {
        }
        _exit(rc);
    }
    s.holder = pid;
    // The parent drops its copies of the holder's pipe ends, so ReadAllFd sees EOF as soon as the
    // holder closes ready_w or dies.
    ready_w.Reset();
    control_r.Reset();
    std::string answer = ReadAllFd(ready_r.Get());
    // An empty answer means the holder died before saying anything.
    if (answer != "ready") {
        s.Stop();
        if (answer.rfind("error: ", 0) == 0) Throw(answer.substr(7));
        Throw("the sandbox holder process died while setting up");
    }
    // An open handle keeps its namespace alive, and setns can join it later from any fork.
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
        // The root is opened through the holder's /proc root, as an O_PATH handle for openat2.
        s.root_fd.Reset(open(s.Outside(s.root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!s.root_fd) ThrowErrno("open the sandbox root");
    } catch (...) {
        s.Stop();
        throw;
    }
    // Starts serving the FUSE directory the holder mounted; runs read and write the kernel entries
    // through it.
    s.kernel->Start();
    try {
        // Kernel modules must never reach the host's kernel: these answer success and record.
        for (const char *tool : kModuleTools) ResetTool(tool);
        ResetTool(kCksumTool);
    } catch (...) {
        s.Stop();
        throw;
    }
    try {
        // Reboot compares against this list to tell the mounts that runs added.
        s.initial_mounts = MountPoints(Mounts());
    } catch (...) {
        s.Stop();
        throw;
    }
    // The thread starts last, so the error paths above never have to join it. It captures the
    // State by reference, which is sound because Stop joins it before the State goes.
    s.log_thread = std::thread([&s] {
        pollfd fds[2] = {{s.log_sock.Get(), POLLIN, 0}, {s.log_stop.Get(), POLLIN, 0}};
        for (;;) {
            // Blocks without a timeout; an error other than EINTR ends the thread.
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            // Any event on the eventfd means Stop wants the thread gone.
            if (fds[1].revents) return;
            if (fds[0].revents) {
                std::lock_guard lock(s.log_mu);
                s.DrainLog();
            }
        }
    });
}

// Safe to call twice: each step either checks its state or resets a handle to empty, so a second
// call changes nothing.
void Appliance::State::Stop() {
    if (log_thread.joinable()) {
        uint64_t one = 1;
        // An eventfd takes writes of exactly eight bytes.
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
    // Closing the last write end gives the holder EOF, and it starts its teardown.
    control.Reset();
    if (holder > 0) {
        int st;
        // Reaps the holder so no zombie is left behind and its namespaces are gone before the loop
        // check below.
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
                // The trailing "/" keeps tag "orva-sandbox.1.1" from matching the files of
                // "orva-sandbox.1.10".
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

// State's own destructor calls Stop again, which then does nothing.
Appliance::~Appliance() { s_->Stop(); }

// ---- Files, resolved inside the sandbox root.

namespace {

// With RESOLVE_IN_ROOT, ".." and absolute symbolic links are resolved as if root_fd were "/".
// RESOLVE_NO_MAGICLINKS refuses /proc-style descriptor links. An empty path opens the root itself.
// Returns -1 with errno set on failure.
int OpenIn(int root_fd, const std::string &path, int flags, mode_t mode = 0) {
    open_how how{};
    how.flags = static_cast<__u64>(flags | O_CLOEXEC);
    // openat2 refuses a nonzero mode without O_CREAT, so the mode is passed only when creating.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    std::string rel = Relative(path);
    if (rel.empty()) rel = ".";
    return static_cast<int>(syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how));
}

// Throws for "/" or "", which have no last component to act on.
Fd OpenParent(int root_fd, const std::string &path, std::string *name) {
    std::string dir;
    SplitParent(path, &dir, name);
    if (name->empty()) Throw("bad path: \"" + path + "\"");
    Fd fd(OpenIn(root_fd, dir, O_PATH | O_DIRECTORY));
    if (!fd) ThrowErrno("open directory " + dir);
    return fd;
}

// Each component is reached through a fresh openat2 from the root, so links along the way resolve
// inside the appliance. EEXIST is tolerated, which makes the call idempotent.
void MkdirIn(int root_fd, const std::string &path, mode_t mode) {
    std::string cur;
    std::stringstream ss(Relative(path));
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        Fd parent(OpenIn(root_fd, cur.empty() ? "/" : cur, O_PATH | O_DIRECTORY));
        if (!parent) ThrowErrno("open directory " + cur);
        if (mkdirat(parent.Get(), part.c_str(), mode) != 0 && errno != EEXIST)
            ThrowErrno("mkdir " + cur + "/" + part);
        cur += "/" + part;
    }
}

// Removes a file or link directly. unlinkat on a directory fails with EISDIR (or EPERM on some
// systems), and that leads to removing its entries first.
void RemoveAt(int parent, const std::string &name) {
    if (unlinkat(parent, name.c_str(), 0) == 0) return;
    if (errno != EISDIR && errno != EPERM) ThrowErrno("remove " + name);
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) ThrowErrno("open " + name);
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        ThrowErrno("fdopendir " + name);
    }
    // Names are collected before any removal, so the directory is not changed while readdir is
    // still walking it.
    std::vector<std::string> names;
    while (dirent *de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") && std::strcmp(de->d_name, ".."))
            names.push_back(de->d_name);
    }
    try {
        for (const auto &n : names) RemoveAt(dirfd(d), n);
    } catch (...) {
        closedir(d);
        throw;
    }
    // closedir also closes fd, which fdopendir took over.
    closedir(d);
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) ThrowErrno("rmdir " + name);
}

}  // namespace

// Missing parents are created with 0755. O_TRUNC replaces existing content, and fchmod applies the
// exact mode whatever the umask or the file's earlier mode.
void Appliance::WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    std::string dir, name;
    SplitParent(path, &dir, &name);
    MkdirIn(s_->root_fd.Get(), dir, 0755);
    Fd fd(OpenIn(s_->root_fd.Get(), path, O_WRONLY | O_CREAT | O_TRUNC, mode));
    if (!fd) ThrowErrno("write " + path);
    if (fchmod(fd.Get(), mode) != 0 || !WriteAll(fd.Get(), content)) ThrowErrno("write " + path);
}

// The host path is read in the test process's own view. The mode keeps all permission bits, setuid
// and sticky included (st_mode & 07777).
void Appliance::CopyIn(const std::string &host_path, const std::string &path) {
    std::string content;
    struct stat st {};
    if (stat(host_path.c_str(), &st) != 0 || !ReadHostFile(host_path, &content))
        ThrowErrno("read " + host_path);
    WriteFile(path, content, st.st_mode & 07777);
}

// Throws if the path is missing; otherwise returns the whole content.
std::string Appliance::ReadFile(const std::string &path) const {
    Fd fd(OpenIn(s_->root_fd.Get(), path, O_RDONLY));
    if (!fd) ThrowErrno("read " + path);
    return ReadAllFd(fd.Get());
}

// AT_SYMLINK_NOFOLLOW counts a dangling link as existing. "/" always exists, and a missing parent
// gives false rather than an exception.
bool Appliance::Exists(const std::string &path) const {
    std::string name;
    std::string dir;
    SplitParent(path, &dir, &name);
    if (name.empty()) return true;
    Fd parent(OpenIn(s_->root_fd.Get(), dir, O_PATH | O_DIRECTORY));
    if (!parent) return false;
    struct stat st {};
    return fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Recursive. A symbolic link named by path is removed itself, never its target.
void Appliance::Remove(const std::string &path) {
    std::string name;
    Fd parent = OpenParent(s_->root_fd.Get(), path, &name);
    // O_PATH descriptors cannot list; reopen the directory for reading.
    Fd dir(openat(parent.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) ThrowErrno("open parent of " + path);
    RemoveAt(dir.Get(), name);
}

void Appliance::Mkdir(const std::string &path, mode_t mode) {
    MkdirIn(s_->root_fd.Get(), path, mode);
}

// Missing parents are created first. target is stored as given and only resolved when the link is
// used.
void Appliance::Symlink(const std::string &target, const std::string &path) {
    std::string dir, name;
    SplitParent(path, &dir, &name);
    MkdirIn(s_->root_fd.Get(), dir, 0755);
    Fd parent = OpenParent(s_->root_fd.Get(), path, &name);
    if (symlinkat(target.c_str(), parent.Get(), name.c_str()) != 0) ThrowErrno("symlink " + path);
}

// The result is a path in the holder's mount namespace, reached through /proc/<holder>/root, so it
// is usable only while the holder runs.
std::string Appliance::HostPath(const std::string &path) const {
    return s_->Outside(s_->root) + "/" + Relative(path);
}

// ---- Kernel entries.

namespace {
// Only one path component is allowed, so an entry name cannot reach outside the entry directory.
void CheckEntryName(const std::string &name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        Throw("bad kernel entry name: \"" + name + "\"");
}
}  // namespace

void Appliance::SetKernelEntry(const std::string &name, const std::string &value) {
    CheckEntryName(name);
    s_->kernel->Set(name, value);
}

std::string Appliance::KernelEntry(const std::string &name) const {
    CheckEntryName(name);
    // Get gives an empty optional for a missing entry, which becomes an exception here.
    std::optional<std::string> v = s_->kernel->Get(name);
    if (!v) Throw("no kernel entry " + name);
    return *v;
}

void Appliance::RemoveKernelEntry(const std::string &name) {
    CheckEntryName(name);
    s_->kernel->Remove(name);
}

std::vector<std::string> Appliance::KernelEntryWrites(const std::string &name) const {
    CheckEntryName(name);
    return s_->kernel->Writes(name);
}

// ---- Stand-in tools.

void Appliance::SetTool(const std::string &path, const std::string &out, int status,
                        const std::string &extra_script) {
    // A shell exit status only carries 0..255.
    if (status < 0 || status > 255)
        Throw("tool exit status out of range: " + std::to_string(status));
    // The path is embedded between single quotes in the script's printf, so a quote in it would
    // break the script.
    if (path.empty() || path[0] != '/' || path.find('\'') != std::string::npos)
        Throw("tool path must be absolute and free of quotes: " + path);
    // An existing path keeps its id. A new one gets the current count, so ids run 0, 1, 2 in order
    // of first use.
    auto [it, fresh] = s_->tools.emplace(path, static_cast<int>(s_->tools.size()));
    // For example the first tool's files are "/.orva-sandbox/tools/0.out" and
    // "/.orva-sandbox/tools/0.calls".
    std::string base = std::string(kPrivateDir) + "/tools/" + std::to_string(it->second);
    // A symbolic link at the path (/sbin/insmod -> /bin/kmod) is replaced, not written through.
    {
        std::string dir, name;
        SplitParent(path, &dir, &name);
        Fd parent(OpenIn(s_->root_fd.Get(), dir, O_PATH | O_DIRECTORY));
        struct stat st {};
        // WriteFile opens with O_CREAT and O_TRUNC, which would follow the link and overwrite its
        // shared target. So the link is unlinked first.
        if (parent && fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode) && unlinkat(parent.Get(), name.c_str(), 0) != 0)
            ThrowErrno("replace " + path);
    }
    WriteFile(base + ".out", out);
    // The calls file is created only for a new tool, so setting a tool again keeps the calls
    // recorded so far.
    if (fresh) WriteFile(base + ".calls", "");
    // Each call appends NUL-terminated fields: the argument count, the tool path, then each
    // argument. The extra script comes next, then the .out file is printed and the status
    // returned. "insmod a.ko" records "1\0/sbin/insmod\0a.ko\0". The cksum extra script ends in
    // exec, so its output and status lines are never reached.
    std::string script = "#!/bin/sh\n# Stand-in for " + path +
                         " written by the appliance sandbox.\n"
                         "printf '%s\\0' \"$#\" '" +
                         path + "' \"$@\" >> " + base + ".calls\n" + extra_script + "\ncat " +
                         base + ".out\nexit " + std::to_string(status) + "\n";
    WriteFile(path, script, 0755);
}

void Appliance::ResetTool(const std::string &path) {
    const char *script = OwnToolScript(path);
    if (!script) Throw("not a stand-in of the sandbox's own: " + path);
    SetTool(path, "", 0, script);
    WriteFile(std::string(kPrivateDir) + "/tools/" + std::to_string(s_->tools.at(path)) + ".calls",
              "");
}

void Appliance::ClearToolCalls(const std::string &path) {
    auto it = s_->tools.find(path);
    if (it == s_->tools.end()) return;
    WriteFile(std::string(kPrivateDir) + "/tools/" + std::to_string(it->second) + ".calls", "");
}

// Each record is a count n, then n + 1 fields: the path and the arguments. Traced for fields ["1",
// "/sbin/insmod", "a.ko"]: n = 1, the call is {"/sbin/insmod", "a.ko"}, and i moves on by 3. A
// count that is not a number makes stoul throw.
std::vector<std::vector<std::string>> Appliance::ToolCalls(const std::string &path) const {
    auto it = s_->tools.find(path);
    if (it == s_->tools.end()) Throw("no stand-in tool at " + path);
    std::string raw =
        ReadFile(std::string(kPrivateDir) + "/tools/" + std::to_string(it->second) + ".calls");
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < raw.size()) {
        size_t nul = raw.find('\0', start);
        // A last field without a terminating NUL runs to the end of the file.
        if (nul == std::string::npos) nul = raw.size();
        fields.push_back(raw.substr(start, nul - start));
        start = nul + 1;
    }
    std::vector<std::vector<std::string>> calls;
    for (size_t i = 0; i < fields.size();) {
        size_t n = std::stoul(fields[i]);
        if (i + 2 + n > fields.size()) Throw("truncated call record of " + path);
        calls.emplace_back(fields.begin() + static_cast<long>(i + 1),
                           fields.begin() + static_cast<long>(i + 2 + n));
        i += 2 + n;
    }
    return calls;
}

// Replaces the value of a name already set, otherwise appends it, keeping the order of first
// setting.
void Appliance::SetEnv(const std::string &name, const std::string &value) {
    for (auto &[n, v] : s_->env) {
        if (n == name) {
            v = value;
            return;
        }
    }
    s_->env.emplace_back(name, value);
}

// ---- Runs.

RunResult Appliance::Run(const std::vector<std::string> &argv, std::chrono::milliseconds limit,
                         const std::string &cwd, const std::string &stdin_text) {
    // execvpe needs at least argv[0], and it also names the run in messages.
    if (argv.empty()) Throw("Run: empty argument vector");
    return s_->Launch(argv, nullptr, limit, cwd, stdin_text);
}

RunResult Appliance::RunInside(const std::function<int()> &fn, std::chrono::milliseconds limit,
                               const std::string &cwd) {
    // Buffered output of this process would otherwise be written a second time by the copy.
    fflush(nullptr);
    // "(routine)" only names the run in messages, since fn is what runs.
    return s_->Launch({"(routine)"}, &fn, limit, cwd, "");
}

// Process chain: the forked child joins the namespaces and unshares a PID namespace; its child is
// pid 1, which mounts /proc, chroots and forks the command as pid 2. The test process collects
// stdout and stderr, feeds stdin, enforces the limit, and reads the command's wait status from pid
// 1 through a pipe.
RunResult Appliance::State::Launch(const std::vector<std::string> &argv,
                                   const std::function<int()> *fn,
                                   std::chrono::milliseconds limit, const std::string &cwd,
                                   const std::string &stdin_text) {
    State &s = *this;
    // Everything the children need is prepared here: after fork they only make system calls.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Defaults come first. A SetEnv entry replaces a default of the same name, otherwise it is
    // appended; SetEnv("PATH", "/x") replaces kDefaultPath.
    std::vector<std::string> env_strings = {kDefaultPath, "HOME=/root", "LANG=C"};
    for (const auto &var : s.env) {
        std::string prefix = var.first + "=";
        std::string entry = prefix + var.second;
        // The prefix includes "=", so setting "PATH" does not replace a variable called "PATHX".
        auto same = std::find_if(env_strings.begin(), env_strings.end(), [&](const auto &x) {
            return x.compare(0, prefix.size(), prefix) == 0;
        });
        if (same != env_strings.end())
            *same = entry;
        else
            env_strings.push_back(entry);
    }
    std::vector<char *> envp;
    // envp points into env_strings, which stay alive and unchanged until the child execs; fork
    // copies them along with the rest of memory.
    for (auto &e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Built before the fork, so that pid 1 only makes system calls.
    const ProcMounts proc(s.root, s.state);
    const std::string exec_fail = "orva-sandbox: cannot execute " + argv[0] + ": ";
    // Joined in this order, with the mount namespace last, as Inside does.
    const int ns_fds[4] = {s.ns_ipc.Get(), s.ns_net.Get(), s.ns_uts.Get(), s.ns_mnt.Get()};

    // Four pipes: stdin, stdout, stderr, and the status pipe on which pid 1 sends the command's
    // raw wait status.
    int in[2], out[2], err[2], status[2];
    if (pipe2(in, O_CLOEXEC) != 0) ThrowErrno("pipe");
    Fd in_r(in[0]), in_w(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0) ThrowErrno("pipe");
    Fd out_r(out[0]), out_w(out[1]);
    if (pipe2(err, O_CLOEXEC) != 0) ThrowErrno("pipe");
    Fd err_r(err[0]), err_w(err[1]);
    if (pipe2(status, O_CLOEXEC) != 0) ThrowErrno("pipe");
    Fd status_r(status[0]), status_w(status[1]);

    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) ThrowErrno("fork");
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The getppid check catches a test process that died before the prctl.
        if (getppid() != parent) _exit(1);
        // The test process's ends: held here, they would keep the command's stdin open.
        close(in_w.Get());
        close(out_r.Get());
        close(err_r.Get());
        close(status_r.Get());
        // Negative descriptors are namespaces the options did not create, and they are skipped.
        for (int fd : ns_fds) {
            if (fd >= 0 && setns(fd, 0) != 0) {
                WriteAll(err_w.Get(), "orva-sandbox: setns failed\n");
                _exit(1);
            }
        }
        // A new PID namespace applies only to children, so the next fork's child becomes pid 1.
        if (unshare(CLONE_NEWPID) != 0) {
            WriteAll(err_w.Get(), "orva-sandbox: cannot create a PID namespace\n");
            _exit(1);
        }
        // pid 1 learns through this pipe whether this process died before pid 1 asked to be
        // killed with it: its parent lies outside its PID namespace and cannot be asked about.
        int alive[2];
        if (pipe2(alive, O_CLOEXEC) != 0) _exit(1);
        pid_t init = fork();
        if (init < 0) _exit(1);
        // The middle process only waits for pid 1. Its exit closes alive[1] and kills pid 1
        // through the death signal.
        if (init > 0) {
            close(alive[0]);
            int st;
            while (waitpid(init, &st, 0) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        // pid 1 of the run's namespace.
        close(alive[1]);
        // If the middle process died before this prctl, the poll below sees the hangup on alive
        // and pid 1 leaves at once.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pollfd parent_end = {alive[0], POLLIN, 0};
        if (poll(&parent_end, 1, 0) != 0) _exit(1);  // hung up: the parent is gone
        close(alive[0]);
        // The mount is made by pid 1 of the new PID namespace, so the fresh /proc lists only that
        // namespace's processes.
        if (!proc.Mount()) {
            WriteAll(err_w.Get(), "orva-sandbox: cannot mount /proc\n");
            _exit(1);
        }
        // The root path is valid here because this process joined the holder's mount namespace.
        // cwd is taken inside the new root.
        if (chroot(s.root.c_str()) != 0 || chdir(cwd.c_str()) != 0) {
            WriteAll(err_w.Get(), "orva-sandbox: cannot enter the root or the directory\n");
            _exit(1);
        }
        // The command is pid 2. Pid 1 stays behind to reap it and any orphans.
        pid_t cmd = fork();
        if (cmd < 0) _exit(1);
        if (cmd == 0) {
            sigset_t none;
            sigemptyset(&none);
            // Clears any signals the test process's thread had blocked, so the command starts with
            // none.
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (dup2(in_r.Get(), 0) < 0 || dup2(out_w.Get(), 1) < 0 || dup2(err_w.Get(), 2) < 0)
                _exit(127);
            // Only descriptors 0 to 2 stay; among others, the status pipe's write end is dropped,
            // so only pid 1 holds it.
            close_range(3, ~0U, 0);
            if (fn) {
                // The routine runs in this copy of the test process's memory, already chrooted,
                // with environ swapped to the run's environment.
                environ = envp.data();
                int rc = (*fn)();
                fflush(nullptr);
                // _exit: the copy shares the test's memory but not its threads, so the leak
                // checker would take what those threads hold for leaks (and it cannot inspect a
                // copy whose ids a routine changed). The test process itself is checked.
                _exit(rc);
            }
            // If exec fails, the message reaches the stderr pipe and the exit status is 127, as a
            // shell would give.
            execvpe(args[0], args.data(), envp.data());
            int e = errno;
            WriteAll(2, exec_fail);
            WriteAll(2, std::strerror(e));
            WriteAll(2, "\n");
            _exit(127);
        }
        int st = 0;
        for (;;) {
            // waitpid(-1) also reaps orphans reparented to pid 1, and loops until the command
            // itself has ended.
            pid_t w = waitpid(-1, &st, 0);
            if (w == cmd) break;
            if (w < 0 && errno != EINTR) _exit(1);
        }
        // The raw wait status goes to the test process, which decodes it after the loop.
        WriteAll(status_w.Get(), reinterpret_cast<const char *>(&st), sizeof st);
        _exit(0);  // the kernel kills whatever the command left running
    }
    // The test process's copies of the child's ends are closed, so EOF on the pipes means only the
    // run has closed them.
    in_r.Reset();
    out_w.Reset();
    err_w.Reset();
    status_w.Reset();

    RunResult r;
    size_t in_off = 0;
    // With no input, stdin is closed at once so the command sees EOF. Otherwise the pipe is
    // non-blocking, so a full pipe never stalls the loop.
    if (stdin_text.empty())
        in_w.Reset();
    else
        fcntl(in_w.Get(), F_SETFL, O_NONBLOCK);
    // Writing to a stdin the command has closed then fails with EPIPE instead of killing the test
    // process. The setting stays after the run.
    signal(SIGPIPE, SIG_IGN);
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    // The child's end is watched as well as the pipes: a command may close its output early
    // and still run on.
    Fd child_fd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    if (!child_fd) ThrowErrno("pidfd_open");
    bool child_done = false;
    int st = 0;
    // The loop ends only when both output pipes are closed and the child has been reaped, or on
    // the second expiry below.
    while (out_r || err_r || !child_done) {
        pollfd fds[4];
        int n = 0;
        int oi = -1, ei = -1, ii = -1, ci = -1;
        if (out_r) fds[oi = n++] = {out_r.Get(), POLLIN, 0};
        if (err_r) fds[ei = n++] = {err_r.Get(), POLLIN, 0};
        if (in_w) fds[ii = n++] = {in_w.Get(), POLLOUT, 0};
        if (!child_done) fds[ci = n++] = {child_fd.Get(), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // At the limit the middle process is killed. Its death kills pid 1 through the death
        // signal, and with pid 1 the whole namespace. A five-second grace follows; if it also runs
        // out, the loop stops.
        if (left <= 0) {
            if (killed) break;  // the namespace is gone; do not wait for stray descriptors
            kill(child, SIGKILL);
            killed = r.timed_out = true;
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            continue;
        }
        // poll waits at most one second per round, so the deadline is checked at least that often.
        int pr = poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long>(left, 1000)));
        if (pr < 0 && errno != EINTR) ThrowErrno("poll");
        if (pr <= 0) continue;
        char buf[65536];
        // Reads one chunk per ready pipe per round. EOF, or an error other than EINTR, closes that
        // pipe's end, which ends its watch.
        auto drain = [&](int idx, Fd &fd, std::string &to) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = read(fd.Get(), buf, sizeof buf);
            if (got > 0)
                to.append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                fd.Reset();
        };
        drain(oi, out_r, r.out);
        drain(ei, err_r, r.err);
        if (ci >= 0 && fds[ci].revents) {
            // ECHILD also counts as done, since there is then nothing left to wait for.
            pid_t w = waitpid(child, &st, WNOHANG);
            if (w == child || (w < 0 && errno == ECHILD)) child_done = true;
        }
        // Writes as much stdin as the pipe takes. Once the command closes its stdin, the write
        // fails with EPIPE and writing stops.
        if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_w.Get(), stdin_text.data() + in_off, stdin_text.size() - in_off);
            if (w > 0) in_off += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.Reset();
            if (in_off == stdin_text.size()) in_w.Reset();
        }
    }
    // Reached after a break on the second expiry, when the child may still be unreaped.
    if (!child_done) {
        kill(child, SIGKILL);
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
    }
    int wst = 0;
    // The status is read only if the run was not timed out. If pid 1 failed before the command
    // ran, every write end is already closed, read returns 0, and the run is reported as not
    // started, with stderr such as "orva-sandbox: cannot mount /proc".
    bool have_status = !r.timed_out && read(status_r.Get(), &wst, sizeof wst) == sizeof wst;
    if (r.timed_out) {
        // A timed-out run reports -1 and SIGKILL, whatever actually ended it.
        r.exit_status = -1;
        r.signal = SIGKILL;
    } else if (!have_status) {
        Throw("the run did not start: " + r.err);
    } else if (WIFEXITED(wst)) {
        r.exit_status = WEXITSTATUS(wst);
    } else if (WIFSIGNALED(wst)) {
        r.exit_status = -1;
        r.signal = WTERMSIG(wst);
    }
    return r;
}

// Prints the status and signal, the timeout note, then both outputs under headings.
std::ostream &operator<<(std::ostream &os, const RunResult &r) {
    os << "exit status " << r.exit_status;
    if (r.signal) os << ", signal " << r.signal;
    if (r.timed_out) os << " (timed out)";
    return os << "\n--- stdout\n" << r.out << "\n--- stderr\n" << r.err;
}

// ---- The calling thread inside.

Appliance::Inside::Inside(const Appliance &box) {
    // Moves only the calling thread into the appliance: namespaces, /proc, root and cwd. The
    // destructor moves it back through Leave.
    const State &s = *box.s_;
    // A thread that shares its root with others cannot change its mount namespace.
    if (unshare(CLONE_FS) != 0) ThrowErrno("Inside: unshare(CLONE_FS)");
    const char *names[4] = {"mnt", "ipc", "net", "uts"};
    const int target[4] = {s.ns_mnt.Get(), s.ns_ipc.Get(), s.ns_net.Get(), s.ns_uts.Get()};
    // The host's cwd is held open so that Leave can return to it.
    host_cwd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 4; ++i) {
        // A namespace the appliance lacks is neither saved nor joined, so Leave restores only what
        // was changed.
        if (target[i] < 0) continue;
        host_ns_[i] = open(("/proc/thread-self/ns/" + std::string(names[i])).c_str(),
                           O_RDONLY | O_CLOEXEC);
        if (host_ns_[i] < 0) {
            int err = errno;
            Leave();
            Throw(std::string("Inside: open this thread's ") + names[i] +
                  " namespace: " + ErrnoText(err));
        }
    }
    std::string failed;
    // Joined in the order uts, net, ipc, mnt; the loop stops at the first failure.
    for (int i = 3; i >= 0 && failed.empty(); --i) {  // the mount namespace last: it moves "/"
        if (target[i] >= 0 && setns(target[i], 0) != 0)
            failed = std::string("setns ") + names[i] + ": " + ErrnoText(errno);
    }
    // /proc first: its paths are the holder's.
    if (failed.empty() && !ProcMounts(s.root, s.state).Mount())
        failed = "mount /proc: " + ErrnoText(errno);
    if (failed.empty() && (chroot(s.root.c_str()) != 0 || chdir("/") != 0))
        failed = "enter the root: " + ErrnoText(errno);
    // On any failure, Leave undoes what was done before the exception.
    if (!failed.empty()) {
        Leave();
        Throw("Inside: " + failed + " (needs root: CAP_SYS_ADMIN, CAP_SYS_CHROOT)");
    }
}

Appliance::Inside::~Inside() { Leave(); }

// Restores the saved handles in array order, mount namespace first, then goes back to the saved
// cwd. Handles are set to -1 as they go, so a second call does nothing.
void Appliance::Inside::Leave() {
    // Back into the host's mount namespace first: it also gives back the host's root.
    for (int &fd : host_ns_) {
        if (fd >= 0) setns(fd, 0);
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (host_cwd_ >= 0) {
        if (fchdir(host_cwd_) != 0) {
            // The directory is held open: only a vanished mount namespace could fail here.
        }
        close(host_cwd_);
        host_cwd_ = -1;
    }
}

// ---- A private /tmp, /run and /var/log for a whole test process.

void PrivateTmp() {
    // Affects the whole calling process: a new mount namespace in which /tmp, /run and /var/log
    // become empty tmpfs of mode 1777.
    if (unshare(CLONE_NEWNS) != 0)
        ThrowErrno("PrivateTmp: cannot create a mount namespace (needs root)");
    // Recursive private propagation keeps the tmpfs mounts below from reaching the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ThrowErrno("PrivateTmp: make the mount namespace private");
    for (const char *dir : {"/tmp", "/run", "/var/log"}) {
        if (mount("orva-sandbox", dir, "tmpfs", 0, "mode=1777") != 0)
            ThrowErrno(std::string("PrivateTmp: mount tmpfs on ") + dir);
    }
    // The working directory (the build tree) may lie under a directory just covered.
    if (chdir("/") != 0) ThrowErrno("PrivateTmp: chdir /");
}

// ---- System log.

std::vector<SyslogEntry> Appliance::Syslog() const {
    // Drains under the lock, so messages already queued are included even if the log thread has
    // not woken yet. Returns every entry since start and leaves log_taken alone.
    std::lock_guard lock(s_->log_mu);
    s_->DrainLog();
    return s_->log;
}

// Returns only the entries since the previous TakeSyslog and advances log_taken. Syslog calls do
// not affect it.
std::vector<SyslogEntry> Appliance::TakeSyslog() {
    std::lock_guard lock(s_->log_mu);
    s_->DrainLog();
    std::vector<SyslogEntry> taken(s_->log.begin() + static_cast<long>(s_->log_taken),
                                   s_->log.end());
    s_->log_taken = s_->log.size();
    return taken;
}

// ---- Partitions, read through a private read-only mount in a child.

namespace {
// Exit codes of the inspection child, turned into exceptions by Inspect. kInspectSetup also covers
// a child whose parent died first.
enum InspectStatus { kInspectOk = 0, kInspectMissing = 2, kInspectMount = 3, kInspectSetup = 4 };
}

std::string Appliance::PartitionFile(const std::string &device, const std::string &path) const {
    return s_->Inspect(device, path, false);
}

std::vector<std::string> Appliance::PartitionList(const std::string &device,
                                                  const std::string &dir) const {
    // Each name ends in a NUL, so find never gives npos here. Names are sorted because readdir
    // gives no fixed order.
    std::string raw = s_->Inspect(device, dir, true);
    std::vector<std::string> names;
    size_t start = 0;
    while (start < raw.size()) {
        size_t nul = raw.find('\0', start);
        names.push_back(raw.substr(start, nul - start));
        start = nul + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The child joins the holder's mount namespace, then unshares a private copy, so its mount of the
// partition at state/mnt goes away with it and runs never see it. The device is taken from the
// state/devs node. When several partitions share a name, the last one listed wins.
std::string Appliance::State::Inspect(const std::string &device, const std::string &path,
                                      bool list) const {
    const State &s = *this;
    std::string name = DeviceName(device);
    const Partition *part = nullptr;
    for (const auto &p : s.options.partitions)
        if (DeviceName(p.device) == name) part = &p;
    if (!part) Throw("no partition " + device);
    const std::string node = s.state + "/devs/" + name;
    const std::string mnt = s.state + "/mnt";
    const std::string target = mnt + "/" + Relative(path);
    const std::string fs = part->fs;
    const int mnt_ns = s.ns_mnt.Get();
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) ThrowErrno("pipe");
    Fd rd(pipefd[0]), wr(pipefd[1]);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) ThrowErrno("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(kInspectSetup);
        // setns with CLONE_NEWNS also checks that the descriptor is a mount namespace.
        if (setns(mnt_ns, CLONE_NEWNS) != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kInspectSetup);
        // A filesystem the program left mounted read-write can only be shared as it is.
        if (mount(node.c_str(), mnt.c_str(), fs.c_str(), MS_RDONLY | MS_SILENT, nullptr) != 0 &&
            (errno != EBUSY ||
             mount(node.c_str(), mnt.c_str(), fs.c_str(), MS_SILENT, nullptr) != 0))
            _exit(kInspectMount);
        if (list) {
            DIR *d = opendir(target.c_str());
            // A missing or unreadable directory is reported as missing.
            if (!d) _exit(kInspectMissing);
            while (dirent *de = readdir(d)) {
                if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
                WriteAll(wr.Get(), de->d_name, std::strlen(de->d_name) + 1);
            }
            _exit(kInspectOk);
        }
        int fd = open(target.c_str(), O_RDONLY);
        if (fd < 0) _exit(kInspectMissing);
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) WriteAll(wr.Get(), buf, static_cast<size_t>(n));
        // A read error after a successful open is also reported as missing.
        _exit(n < 0 ? kInspectMissing : kInspectOk);
    }
    wr.Reset();
    // The pipe is read to EOF before waitpid, so the child never blocks on a full pipe.
    std::string out = ReadAllFd(rd.Get());
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1 and falls through to the setup message.
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (code == kInspectOk) return out;
    if (code == kInspectMissing) Throw(device + ": no " + path);
    if (code == kInspectMount) Throw(device + ": cannot mount " + fs + " read-only");
    Throw(device + ": cannot inspect (namespace setup failed)");
}

// ---- Mount table.

std::string Appliance::Mounts() const {
    // Reads the holder's mount table and keeps only mounts at or below the root, rewritten as
    // sandbox paths: "/tmp/orva-sandbox.7.1/root/volume1" becomes "/volume1". rest keeps the
    // leading space and the remaining fields.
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
            dir = "/";
        else if (dir.rfind(s_->root + "/", 0) == 0)
            dir = dir.substr(s_->root.size());
        else
            continue;
        out += dev + " " + dir + rest + "\n";
    }
    return out;
}

// Compares exact strings, so "/volume1/" does not match a mount listed as "/volume1".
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

namespace {
// One process-wide value, shared by every Appliance; it stays empty until SetUpdaterPath.
std::optional<std::string> &UpdaterOverride() {
    static std::optional<std::string> path;
    return path;
}
}  // namespace

std::string Appliance::UpdaterPath() {
    // With no override, this is the build's ORVA_UPDATER_BINARY.
    return UpdaterOverride().value_or(ORVA_UPDATER_BINARY);
}

void Appliance::SetUpdaterPath(const std::string &path) { UpdaterOverride() = path; }

// ---- Power cuts.
//
// The wrapper is a shell script at the program's path; the program itself moves to the private
// directory. The cut runs inside the run's PID namespace: it reads each device with dd and
// O_DIRECT while the caller waits for the call, then kills the command, pid 2 of the namespace;
// its pid 1 then reports the command as killed and ends, and the kernel kills every process
// left in the namespace with it. (Pid 2 outside a namespace is a kernel thread, which ignores
// the signal.)

namespace {

// Holds the saved program, the call counter, the "struck" marker and the device images of one
// armed cut.
constexpr const char *kCutDir = "/.orva-sandbox/cut";

// Quotes for the shell: each quote becomes '\'' inside single quotes, so "it's" gives 'it'\''s'.
std::string ShellWord(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The script counts matching calls until the chosen occurrence, acts at that point, and otherwise
// execs the saved program.
std::string CutScript(const PowerCut &cut) {
    std::string dir = kCutDir;
    std::string when = cut.when == PowerCut::When::kBefore    ? "before"
                       : cut.when == PowerCut::When::kHalfway ? "halfway"
                                                              : "after";
    // Programs whose path ends in "/cp" get the half-copy treatment at the halfway point.
    bool copy =
        cut.program.size() >= 3 && cut.program.compare(cut.program.size() - 3, 3, "/cp") == 0;
    std::string devices;
    for (const auto &d : cut.devices) {
        devices += ' ';
        devices += ShellWord(d);
    }
    // cut() copies each device with dd using O_DIRECT to "<last path component>.img", marks
    // "struck", kills pid 2 (the command of the run's namespace) and exits 137.
    std::string script = "#!/bin/sh\n# Power-cut point written by the appliance sandbox for " +
                         cut.program + ".\nreal=" + dir + "/program\n" + "cut() {\n" +
                         "    for dev in" + devices + "; do\n" +
                         "        /usr/bin/dd if=\"$dev\" of=" + dir +
                         "/\"${dev##*/}\".img bs=1M iflag=direct status=none\n" +
                         "    done\n" + "    : > " + dir + "/struck\n" +
                         "    kill -9 2\n    exit 137\n}\n";
    // With no argument set every call counts; otherwise only calls that have an argument equal to
    // it.
    script += "counts=0\n";
    if (cut.argument.empty()) {
        script += "counts=1\n";
    } else {
        script += "for a in \"$@\"; do [ \"$a\" = " + ShellWord(cut.argument) +
                  " ] && counts=1; done\n";
    }
    // The counter in "count" goes up by one for each counting call until "struck" exists. With
    // occurrence 2, the first call writes 1 and runs the real program; the second writes 2 and
    // cuts. After the strike every call simply execs the real program.
    script += "if [ $counts = 1 ] && [ ! -e " + dir + "/struck ]; then\n" +
              "    n=$(( $(cat " + dir + "/count) + 1 ))\n" + "    echo $n > " + dir +
              "/count\n" + "    if [ $n = " + std::to_string(cut.occurrence) + " ]; then\n";
    if (when == "before") {
        script += "        cut\n";
    } else if (when == "after") {
        // "after" lets the real program finish first, then cuts.
        script += "        \"$real\" \"$@\"\n        cut\n";
    } else if (copy) {
        // cp [options] source destination: half of the source, written over the destination
        // the way cp writes it (the same file, truncated first).
        script +=
            "        src=; dst=\n"
            "        for a in \"$@\"; do case \"$a\" in -*) ;; *) src=$dst; dst=$a ;; esac; done\n"
            "        [ -d \"$dst\" ] && dst=\"$dst/${src##*/}\"\n"
            "        size=$(/usr/bin/stat -c %s \"$src\")\n"
            "        /usr/bin/head -c $((size / 2)) \"$src\" > \"$dst\"\n"
            "        cut\n";
    } else {
        // Any other program at the halfway point: its output is captured and half of it printed,
        // rounded down, before the cut. Ten bytes of output give five.
        script += "        \"$real\" \"$@\" > " + dir + "/output\n" +
                  "        size=$(/usr/bin/stat -c %s " + dir + "/output)\n" +
                  "        /usr/bin/head -c $((size / 2)) " + dir + "/output\n" + "        cut\n";
    }
    // Reached by every call that does not cut.
    script += "    fi\nfi\nexec \"$real\" \"$@\"\n";
    return script;
}

}  // namespace

// Disarms any earlier cut first, which restores its program. Then it saves the current program
// with its mode, resets the counter to 0, and writes the wrapper over the program's path.
void Appliance::ArmPowerCut(const PowerCut &cut) {
    if (cut.program.empty() || cut.program[0] != '/')
        Throw("power cut: the program path must be absolute: " + cut.program);
    if (cut.occurrence < 1) Throw("power cut: occurrence must be 1 or more");
    DisarmPowerCut();
    std::string dir = kCutDir;
    // A fresh directory drops the previous cut's marker and images.
    if (Exists(dir)) Remove(dir);
    Mkdir(dir);
    // The program as it is now (a real one or a stand-in), mode included.
    struct stat st {};
    Fd fd(OpenIn(s_->root_fd.Get(), cut.program, O_RDONLY));
    if (!fd || fstat(fd.Get(), &st) != 0) ThrowErrno("power cut: read " + cut.program);
    WriteFile(dir + "/program", ReadAllFd(fd.Get()), st.st_mode & 07777);
    WriteFile(dir + "/count", "0\n");
    // A link at the path (/bin -> usr/bin resolves; a link at the name itself) is replaced.
    {
        std::string parent_dir, name;
        SplitParent(cut.program, &parent_dir, &name);
        Fd parent(OpenIn(s_->root_fd.Get(), parent_dir, O_PATH | O_DIRECTORY));
        struct stat lst {};
        if (parent && fstatat(parent.Get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(lst.st_mode)) {
            Throw("power cut: " + cut.program + " is a symbolic link; name its target");
        }
    }
    // WriteFile truncates and rewrites the program's own file in place with mode 0755.
    WriteFile(cut.program, CutScript(cut), 0755);
    s_->armed = cut;
}

// Writes the saved program back over the wrapper with its saved mode. The cut directory stays, so
// PowerCutStruck and PowerCutImage still answer afterwards.
void Appliance::DisarmPowerCut() {
    if (!s_->armed) return;
    std::string dir = kCutDir;
    struct stat st {};
    Fd fd(OpenIn(s_->root_fd.Get(), dir + "/program", O_RDONLY));
    if (!fd || fstat(fd.Get(), &st) != 0) ThrowErrno("power cut: the saved program");
    WriteFile(s_->armed->program, ReadAllFd(fd.Get()), st.st_mode & 07777);
    s_->armed.reset();
}

// The marker is written by cut() just before it kills the command.
bool Appliance::PowerCutStruck() const { return Exists(std::string(kCutDir) + "/struck"); }

// The image name follows cut()'s naming: "/dev/orvaboot1" gives
// "/.orva-sandbox/cut/orvaboot1.img", returned as a host path.
std::string Appliance::PowerCutImage(const std::string &device) const {
    if (!PowerCutStruck()) Throw("no power cut struck");
    std::string image = std::string(kCutDir) + "/" + DeviceName(device) + ".img";
    if (!Exists(image)) Throw("the power cut took no view of " + device);
    return HostPath(image);
}

// Disarms the cut, unmounts what runs mounted, replaces /tmp and /run with empty tmpfs, gives
// later runs a new IPC namespace and sets KernelEntries::kInstallFlag to "0". The overlay's files
// and the partitions persist, like a disk.
void Appliance::Reboot() {
    State &s = *s_;
    DisarmPowerCut();
    // Mounts the runs made, the deepest (latest) first.
    std::vector<std::string> now = MountPoints(Mounts());
    std::vector<std::string> initial = s.initial_mounts;
    std::vector<std::string> added;
    // Each initial mount point is matched once, so a second mount stacked on an initial point
    // counts as added. With initial [/, /tmp] and now [/, /tmp, /volume1, /tmp], added is
    // [/volume1, /tmp].
    for (const std::string &dir : now) {
        auto it = std::find(initial.begin(), initial.end(), dir);
        if (it != initial.end())
            initial.erase(it);
        else
            added.push_back(s.root + dir);
    }
    // Later mounts may sit on earlier ones, so the newest are unmounted first.
    std::reverse(added.begin(), added.end());
    const std::string tmp = s.root + "/tmp";
    const std::string run = s.root + "/run";
    const int mnt_ns = s.ns_mnt.Get();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) ThrowErrno("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child joins the holder's own mount namespace, with no private copy, so its unmounts
        // reach every later run.
        if (getppid() != parent || setns(mnt_ns, CLONE_NEWNS) != 0) _exit(1);
        for (const std::string &dir : added) {
            // A plain unmount is tried first, then a lazy detach for a busy mount. Exit code 2 or
            // 3 names the failing step in the exception.
            if (umount2(dir.c_str(), 0) != 0 && umount2(dir.c_str(), MNT_DETACH) != 0) _exit(2);
        }
        // /tmp and /run become empty tmpfs again, while /var/log is kept.
        if (umount2(tmp.c_str(), MNT_DETACH) != 0 ||
            mount("orva-sandbox", tmp.c_str(), "tmpfs", MS_NOSUID, "mode=1777") != 0 ||
            umount2(run.c_str(), MNT_DETACH) != 0 ||
            mount("orva-sandbox", run.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0)
            _exit(3);
        _exit(0);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        Throw("reboot: cannot clear the mounts (step " +
              std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + ")");

    // A new IPC namespace: a process makes one and stays until its handle is taken.
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0) ThrowErrno("pipe");
    Fd ready_r(ready[0]), ready_w(ready[1]);
    if (pipe2(hold, O_CLOEXEC) != 0) ThrowErrno("pipe");
    Fd hold_r(hold[0]), hold_w(hold[1]);
    pid = fork();
    if (pid < 0) ThrowErrno("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready_r.Get());
        close(hold_w.Get());
        if (getppid() != parent || unshare(CLONE_NEWIPC) != 0) _exit(1);
        WriteAll(ready_w.Get(), "y");
        char c;
        // read returns 0 once the parent closes hold_w, and the helper then exits.
        while (read(hold_r.Get(), &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    ready_w.Reset();
    hold_r.Reset();
    char c = 0;
    // false when the helper died before answering, as EOF gives no byte.
    bool made = read(ready_r.Get(), &c, 1) == 1;
    Fd ipc;
    if (made) {
        std::string ns = "/proc/" + std::to_string(pid) + "/ns/ipc";
        ipc.Reset(open(ns.c_str(), O_RDONLY | O_CLOEXEC));
    }
    hold_w.Reset();
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!ipc) Throw("reboot: cannot make a new IPC namespace");
    // Later runs and Inside join the new namespace; the old handle closes on this assignment.
    s.ns_ipc = std::move(ipc);
    s.kernel->Set(KernelEntries::kInstallFlag, "0");
}

}  // namespace sandbox
