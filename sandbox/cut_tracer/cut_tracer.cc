// The system-call power-cut tracer of the appliance sandbox. It runs a command inside a run's PID
// namespace (as the run's command, so that the command and everything it starts are its
// descendants) with every process under ptrace, and sees, through a seccomp filter that stops
// only at the calls it cares about:
//
//   - the points where a power cut can strike: every rename, renameat, renameat2, unlink,
//     unlinkat, fsync, fdatasync, syncfs and sync, and the first write (write, pwrite64, writev,
//     pwritev, pwritev2, copy_file_range, sendfile, splice) to each file, of the named devices'
//     filesystems (decided by the device of the file, or of the directory of a path); a point is
//     known by its signature (the program's file, the call, the path, "old -> new" for a rename)
//     and the occurrence of that signature in the run, which does not depend on process ids;
//   - nanosleep and clock_nanosleep, which return at once with 0: the pauses of the run take no
//     time (the program itself is unchanged);
//   - poll and ppoll on descriptors with a timeout, which wait for their descriptors alone (the
//     timeout is taken away; a zero timeout stays): what a process finds when such a wait ends
//     (a child's end, not a sample of its progress) does not depend on how fast the others ran,
//     so that a cut at a given point finds the same records on every run.
// A process that ends is let go as it starts to end (its parent sees its end as without a
// tracer).
//
// Modes:
//   --list FILE     writes every point of the run to FILE: four NUL-ended fields per point
//                   (program, call, path, occurrence), in the order the points were reached.
//   --cut PROGRAM CALL PATH OCCURRENCE --when before|after --images DIR
//                   at that point, before the call runs or after it returned, every process of
//                   the command is killed, each by its id (they are all traced, children
//                   included, so none is unknown), and its end is seen; then, with nothing running,
//                   what each device has received is copied into DIR/<device name>.img: the part
//                   of its loop device's backing image it maps, read from the media folder
//                   (--media), never through the device, whose read would first write back what
//                   the kernel still holds for it. DIR/struck is created, and the tracer exits
//                   with 137. A write that reaches a device after the cut (another process's
//                   sync(2), the kernel's writeback) would put into the view what the cut lost:
//                   the device's count of writes is compared across the cut, and DIR/disturbed
//                   says which device changed (the view is then not the cut's).
//   neither         the command only runs with instant pauses (only the sleeps and the timed
//                   waits stop).
// --device DEV (repeated) names the devices whose filesystems count, and which a cut images;
// --media DIR the folder that holds their loop devices' backing images.
//
// Exit status: the command's (128 + signal when a signal ended it); 137 after a cut; 2 for a
// bad command line or a failed set-up. A program built with LeakSanitizer cannot run its leak
// check under a tracer: the command gets detect_leaks=0 added to ASAN_OPTIONS.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__x86_64__)

namespace {

enum class Kind {
    kSleep,      // returns 0 at once
    kTimedWait,  // poll and ppoll: the timeout (argument 2) taken away
    kRename,     // paths: (dirfd a0, path a1) or rename's (a0, a1)
    kUnlink,     // path
    kSync,       // fd a0 (fsync, fdatasync, syncfs), or none (sync)
    kWrite,      // first write to a file: fd in the argument given
    kCreate,     // an open that may create a file: its descriptor forgets the file's writes
};

struct Call {
    long nr;
    const char *name;
    Kind kind;
    int fd_arg;    // the descriptor argument (kWrite, kSync), -1 for none
    int path_arg;  // the first path argument (kRename, kUnlink, kCreate)
    int dir_arg;   // its directory descriptor, -1 for the working directory
};

const Call kCalls[] = {
    {SYS_nanosleep, "nanosleep", Kind::kSleep, -1, -1, -1},
    {SYS_clock_nanosleep, "clock_nanosleep", Kind::kSleep, -1, -1, -1},
    {SYS_poll, "poll", Kind::kTimedWait, -1, -1, -1},
    {SYS_ppoll, "ppoll", Kind::kTimedWait, -1, -1, -1},
    {SYS_rename, "rename", Kind::kRename, -1, 0, -1},
    {SYS_renameat, "renameat", Kind::kRename, -1, 1, 0},
    {SYS_renameat2, "renameat2", Kind::kRename, -1, 1, 0},
    {SYS_unlink, "unlink", Kind::kUnlink, -1, 0, -1},
    {SYS_unlinkat, "unlinkat", Kind::kUnlink, -1, 1, 0},
    {SYS_fsync, "fsync", Kind::kSync, 0, -1, -1},
    {SYS_fdatasync, "fdatasync", Kind::kSync, 0, -1, -1},
    {SYS_syncfs, "syncfs", Kind::kSync, 0, -1, -1},
    {SYS_sync, "sync", Kind::kSync, -1, -1, -1},
    {SYS_write, "write", Kind::kWrite, 0, -1, -1},
    {SYS_pwrite64, "pwrite64", Kind::kWrite, 0, -1, -1},
    {SYS_writev, "writev", Kind::kWrite, 0, -1, -1},
    {SYS_pwritev, "pwritev", Kind::kWrite, 0, -1, -1},
    {SYS_pwritev2, "pwritev2", Kind::kWrite, 0, -1, -1},
    {SYS_copy_file_range, "copy_file_range", Kind::kWrite, 2, -1, -1},
    {SYS_sendfile, "sendfile", Kind::kWrite, 0, -1, -1},
    {SYS_splice, "splice", Kind::kWrite, 2, -1, -1},
    {SYS_creat, "creat", Kind::kCreate, -1, 0, -1},
    {SYS_openat2, "openat2", Kind::kCreate, -1, 1, 0},
    // open and openat stop only with O_CREAT (the filter looks at the flags).
    {SYS_open, "open", Kind::kCreate, -1, 0, -1},
    {SYS_openat, "openat", Kind::kCreate, -1, 1, 0},
};

const Call *Find(long nr) {
    for (const Call &c : kCalls)
        if (c.nr == nr) return &c;
    return nullptr;
}

[[noreturn]] void Die(const std::string &what) {
    fprintf(stderr, "orva-sandbox-cut-tracer: %s\n", what.c_str());
    _exit(2);
}

// The filter: SECCOMP_RET_TRACE for the calls above (open and openat only with O_CREAT),
// everything else runs untouched.
// With pauses_only, only the sleeps and the timed waits stop (a run with no points to see runs
// at full speed).
std::vector<sock_filter> Filter(bool pauses_only) {
    std::vector<sock_filter> f;
    auto stmt = [&](unsigned short code, unsigned k) { f.push_back(BPF_STMT(code, k)); };
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    size_t arch_jump = f.size();
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 0));
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    std::vector<size_t> to_trace;
    for (const Call &c : kCalls) {
        if (c.nr == SYS_open || c.nr == SYS_openat) continue;
        if (pauses_only && c.kind != Kind::kSleep && c.kind != Kind::kTimedWait) continue;
        to_trace.push_back(f.size());
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(c.nr), 0, 0));
    }
    size_t open_jump = f.size();
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, pauses_only ? ~0U : SYS_open, 0, 0));
    size_t openat_jump = f.size();
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, pauses_only ? ~0U : SYS_openat, 0, 0));
    size_t allow = f.size();
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    size_t open_check = f.size();
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 1 * 8);
    size_t open_set = f.size();
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 0, 0));
    size_t openat_check = f.size();
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * 8);
    size_t openat_set = f.size();
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 0, 0));
    size_t trace = f.size();
    stmt(BPF_RET | BPF_K, SECCOMP_RET_TRACE);
    size_t allow2 = f.size();
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    auto off = [](size_t from, size_t to) { return static_cast<unsigned char>(to - from - 1); };
    f[arch_jump].jf = off(arch_jump, allow);
    for (size_t i : to_trace) f[i].jt = off(i, trace);
    f[open_jump].jt = off(open_jump, open_check);
    f[openat_jump].jt = off(openat_jump, openat_check);
    f[open_set].jt = off(open_set, trace);
    f[open_set].jf = off(open_set, allow2);
    f[openat_set].jt = off(openat_set, trace);
    f[openat_set].jf = off(openat_set, allow2);
    return f;
}

std::string Link(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string ProcPath(pid_t pid, const std::string &what) {
    std::string path = "/proc/";
    path += std::to_string(pid);
    path += '/';
    path += what;
    return path;
}

// /proc/PID/fd/FD
std::string FdPath(pid_t pid, long fd) {
    std::string path = ProcPath(pid, "fd/");
    path += std::to_string(fd);
    return path;
}

// A NUL-terminated string of the tracee.
std::string ReadString(pid_t pid, unsigned long addr) {
    std::string out;
    char buf[256];
    while (out.size() < 4096) {
        // Never across a page end in one read: the next page may not be mapped.
        size_t room = 4096 - (addr & 4095);
        size_t want = room < sizeof buf ? room : sizeof buf;
        iovec local = {buf, want};
        iovec remote = {reinterpret_cast<void *>(addr), want};
        ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) break;
        size_t len = strnlen(buf, static_cast<size_t>(n));
        out.append(buf, len);
        if (len < static_cast<size_t>(n)) break;
        addr += static_cast<unsigned long>(n);
    }
    return out;
}

unsigned long long Arg(const user_regs_struct &r, int i) {
    switch (i) {
        case 0: return r.rdi;
        case 1: return r.rsi;
        case 2: return r.rdx;
        case 3: return r.r10;
        case 4: return r.r8;
        default: return r.r9;
    }
}

// A poll (timeout in milliseconds, an int) or ppoll (a timespec, null for none) on descriptors
// made to wait without its timeout: false when it has none, none that would make it wait, or no
// descriptor to wait for (a pause, which stays as it is: this tracer's own pause before it
// retries an exec is one).
bool Untimed(pid_t pid, long nr, user_regs_struct &r) {
    if (r.rsi == 0) return false;
    if (nr == SYS_poll) {
        if (static_cast<int>(r.rdx) <= 0) return false;
        r.rdx = static_cast<unsigned long long>(-1);
        return true;
    }
    if (r.rdx == 0) return false;
    timespec t {};
    iovec local = {&t, sizeof t};
    iovec remote = {reinterpret_cast<void *>(r.rdx), sizeof t};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof t) ||
        (t.tv_sec == 0 && t.tv_nsec == 0))
        return false;  // unreadable: the call fails as it would; zero: a check, not a wait
    r.rdx = 0;
    return true;
}

struct Point {
    std::string program, call, path;
    bool operator<(const Point &o) const {
        return std::tie(program, call, path) < std::tie(o.program, o.call, o.path);
    }
};

enum class Pending { kNone, kCut, kCreate };

class Tracer {
  public:
    std::vector<std::string> devices;
    std::string list_file;
    bool cutting = false;
    Point cut;
    long cut_occurrence = 0;
    bool cut_after = false;
    std::string images;
    std::string media_dir;

    int Run(char **argv);

  private:
    std::set<dev_t> devs_;
    std::set<std::pair<dev_t, ino_t>> written_;
    std::map<Point, long> seen_;
    std::string list_;
    std::set<pid_t> started_;
    std::map<pid_t, Pending> pending_;

    bool Counts(dev_t dev) const { return devs_.count(dev) != 0; }
    // The absolute path of a path argument, and whether its directory lies on a counted device.
    std::string PathOf(pid_t pid, const user_regs_struct &r, int path_arg, int dir_arg,
                       bool *counts) const;
    void OnStop(pid_t pid);
    void OnExit(pid_t pid);
    [[noreturn]] void Strike();
};

std::string Tracer::PathOf(pid_t pid, const user_regs_struct &r, int path_arg, int dir_arg,
                           bool *counts) const {
    std::string path = ReadString(pid, Arg(r, path_arg));
    if (path.empty() || path[0] != '/') {
        int dirfd = dir_arg < 0 ? AT_FDCWD : static_cast<int>(Arg(r, dir_arg));
        std::string base = dirfd == AT_FDCWD ? Link(ProcPath(pid, "cwd"))
                                             : Link(FdPath(pid, dirfd));
        if (base.size() > 1) base += '/';
        base.append(path);
        path.swap(base);
    }
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == 0 || slash == std::string::npos ? std::string(1, '/')
                                                                      : path.substr(0, slash);
    struct stat st {};
    *counts = *counts || (stat(dir.c_str(), &st) == 0 && Counts(st.st_dev));
    return path;
}

void Tracer::OnStop(pid_t pid) {
    user_regs_struct r {};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &r) != 0) return;
    const Call *c = Find(static_cast<long>(r.orig_rax));
    bool stop_at_exit = false;
    if (c != nullptr && c->kind == Kind::kSleep) {
        r.orig_rax = static_cast<unsigned long long>(-1);
        r.rax = 0;
        ptrace(PTRACE_SETREGS, pid, nullptr, &r);
    } else if (c != nullptr && c->kind == Kind::kTimedWait) {
        if (Untimed(pid, c->nr, r)) ptrace(PTRACE_SETREGS, pid, nullptr, &r);
    } else if (c != nullptr) {
        bool counts = false;
        std::string path;
        bool point = true;
        if (c->kind == Kind::kRename) {
            path = PathOf(pid, r, c->path_arg, c->dir_arg, &counts);
            int to_dir = c->nr == SYS_rename ? -1 : c->dir_arg + 2;
            path += " -> " + PathOf(pid, r, c->path_arg + (c->nr == SYS_rename ? 1 : 2), to_dir,
                                    &counts);
        } else if (c->kind == Kind::kUnlink) {
            path = PathOf(pid, r, c->path_arg, c->dir_arg, &counts);
        } else if (c->kind == Kind::kCreate) {
            PathOf(pid, r, c->path_arg, c->dir_arg, &counts);
            point = false;
            if (counts) pending_[pid] = Pending::kCreate;
            stop_at_exit = counts;
        } else if (c->fd_arg < 0) {  // sync: every filesystem
            counts = true;
        } else {
            std::string fd = FdPath(pid, static_cast<int>(Arg(r, c->fd_arg)));
            struct stat st {};
            counts = stat(fd.c_str(), &st) == 0 && Counts(st.st_dev);
            // The first write to a file; a sync of a directory or of the whole filesystem counts
            // each time.
            if (counts && c->kind == Kind::kWrite)
                counts = S_ISREG(st.st_mode) && written_.insert({st.st_dev, st.st_ino}).second;
            if (counts) path = Link(fd);
        }
        if (point && counts) {
            Point p{Link(ProcPath(pid, "exe")), c->name, path};
            long n = ++seen_[p];
            if (!list_file.empty()) {
                for (const std::string &field : {p.program, p.call, p.path, std::to_string(n)}) {
                    list_ += field;
                    list_ += '\0';
                }
            }
            if (cutting && n == cut_occurrence && !(p < cut) && !(cut < p)) {
                if (!cut_after) Strike();
                pending_[pid] = Pending::kCut;
                stop_at_exit = true;
            }
        }
    }
    ptrace(stop_at_exit ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr, nullptr);
}

void Tracer::OnExit(pid_t pid) {
    Pending what = pending_[pid];
    pending_.erase(pid);
    if (what == Pending::kCut) Strike();
    if (what == Pending::kCreate) {
        user_regs_struct r {};
        if (ptrace(PTRACE_GETREGS, pid, nullptr, &r) == 0 && static_cast<long>(r.rax) >= 0) {
            // The file may be new (its inode reused): its first write counts again.
            struct stat st {};
            std::string fd = FdPath(pid, static_cast<long>(r.rax));
            if (stat(fd.c_str(), &st) == 0 && st.st_size == 0) written_.erase({st.st_dev, st.st_ino});
        }
    }
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
}

// A small text file of sysfs, its last newline dropped.
std::string SysText(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("read " + path + ": " + strerror(errno));
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 0) Die("read " + path + ": " + strerror(errno));
    std::string text(buf, static_cast<size_t>(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

unsigned long long SysNumber(const std::string &path) {
    std::string text = SysText(path);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) Die("not a number in " + path + ": " + text);
    return v;
}

// What a device has received: the part of its loop device's backing image that it maps.
struct Medium {
    std::string device, sys, file;
    unsigned long long offset = 0, size = 0;
};

Medium MediumOf(const std::string &device, const std::string &media) {
    struct stat st {};
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) Die("not a block device: " + device);
    Medium m;
    m.device = device;
    m.sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
            std::to_string(minor(st.st_rdev));
    std::string backing = SysText(m.sys + "/loop/backing_file");
    m.file = media + "/" + backing.substr(backing.find_last_of('/') + 1);
    m.offset = SysNumber(m.sys + "/loop/offset");
    m.size = SysNumber(m.sys + "/size") * 512;
    return m;
}

// The device's writes, completed and in flight (its block-layer statistics).
struct Writes {
    unsigned long long done = 0, in_flight = 0;
};

Writes WritesOf(const Medium &m) {
    std::string text = SysText(m.sys + "/stat");
    unsigned long long f[9] = {};
    const char *at = text.c_str();
    for (unsigned long long &v : f) {
        char *end = nullptr;
        v = strtoull(at, &end, 10);
        if (end == at) Die("unreadable " + m.sys + "/stat: " + text);
        at = end;
    }
    return {f[4], f[8]};
}

// Copies the medium into `out`, leaving holes where it holds zeros.
void Image(const Medium &m, const std::string &out) {
    int in = open(m.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) Die("open " + m.file + " (the medium of " + m.device + "): " + strerror(errno));
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Die("create " + out + ": " + strerror(errno));
    constexpr size_t kChunk = 1 << 20;
    std::vector<char> buf(kChunk);
    static const char kZeros[4096] = {};
    for (unsigned long long at = 0; at < m.size;) {
        size_t want = static_cast<size_t>(m.size - at < kChunk ? m.size - at : kChunk);
        ssize_t n = pread(in, buf.data(), want, static_cast<off_t>(m.offset + at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Die("read " + m.file + ": " + strerror(errno));
        if (n == 0) break;  // the image ends here: the rest of the device reads as zeros
        for (ssize_t b = 0; b < n; b += 4096) {
            size_t len = static_cast<size_t>(n - b < 4096 ? n - b : 4096);
            if (memcmp(buf.data() + b, kZeros, len) == 0) continue;
            if (pwrite(fd, buf.data() + b, len, static_cast<off_t>(at) + b) !=
                static_cast<ssize_t>(len))
                Die("write " + out + ": " + strerror(errno));
        }
        at += static_cast<unsigned long long>(n);
    }
    if (ftruncate(fd, static_cast<off_t>(m.size)) != 0) Die("size " + out + ": " + strerror(errno));
    close(fd);
    close(in);
}

void WriteText(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("create " + path + ": " + strerror(errno));
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        Die("write " + path + ": " + strerror(errno));
    close(fd);
}

void Tracer::Strike() {
    // The power goes: every process of the command at once, each by its id, and none is read
    // before the tracer has seen every one end, so nothing runs while imaging. A process whose
    // first stop was not seen yet (a child forked just now) is killed when it reports.
    // What each device had been given at the cut: a write then in flight may still complete (a
    // disk may finish what it was handed), any other is not the cut's.
    std::vector<Medium> media;
    std::vector<unsigned long long> given;
    for (const std::string &dev : devices) {
        media.push_back(MediumOf(dev, media_dir));
        const Writes w = WritesOf(media.back());
        given.push_back(w.done + w.in_flight);
    }
    for (pid_t pid : started_) kill(pid, SIGKILL);
    for (;;) {
        int st;
        pid_t pid = waitpid(-1, &st, __WALL);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // ECHILD: no traced process is left
        }
        if (WIFSTOPPED(st)) {
            kill(pid, SIGKILL);
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);  // stopped at its end, it goes on
        }
    }
    for (const Medium &m : media) {
        for (int i = 0; i < 1000 && WritesOf(m).in_flight != 0; ++i) usleep(10000);
        Image(m, images + "/" + m.device.substr(m.device.find_last_of('/') + 1) + ".img");
    }
    std::string disturbed;
    for (size_t i = 0; i < media.size(); ++i) {
        const Writes w = WritesOf(media[i]);
        if (w.done + w.in_flight != given[i])
            disturbed += media[i].device + ": " +
                         std::to_string(static_cast<long long>(w.done + w.in_flight - given[i])) +
                         " writes after the cut\n";
    }
    if (!disturbed.empty()) WriteText(images + "/disturbed", disturbed);
    // Without the mark the run would read as a cut never reached.
    WriteText(images + "/struck", "");
    _exit(137);
}

int Tracer::Run(char **argv) {
    for (const std::string &d : devices) {
        struct stat st {};
        if (stat(d.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) Die("not a block device: " + d);
        devs_.insert(st.st_rdev);
    }
    std::vector<sock_filter> filter = Filter(!cutting && list_file.empty());
    pid_t child = fork();
    if (child < 0) Die(std::string("fork: ") + strerror(errno));
    if (child == 0) {
        const char *asan = getenv("ASAN_OPTIONS");
        std::string opts = asan && *asan ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        raise(SIGSTOP);
        sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
            perror("orva-sandbox-cut-tracer: seccomp");
            _exit(126);
        }
        // A test process that writes programs into the sandbox from several threads may still
        // hold a copy of the writer's descriptor in a child it forked meanwhile, for as long as
        // that child takes to reach its exec: the file is busy for a moment.
        for (int i = 0; i < 200; ++i) {
            execvp(argv[0], argv);
            if (errno != ETXTBSY) break;
            // Not a sleep: the filter makes every sleep return at once (a poll on no descriptor
            // keeps its timeout).
            (void)poll(nullptr, 0, 10);
        }
        fprintf(stderr, "orva-sandbox-cut-tracer: cannot execute %s: %s\n", argv[0],
                strerror(errno));
        _exit(127);
    }
    int st = 0;
    if (waitpid(child, &st, 0) != child || !WIFSTOPPED(st)) Die("the command did not start");
    long opts = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT |
                PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, opts) != 0)
        Die(std::string("ptrace: ") + strerror(errno));
    started_.insert(child);
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    int result = 2;
    for (;;) {
        pid_t pid = waitpid(-1, &st, __WALL);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // ECHILD: every process of the command has ended
        }
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            if (pid == child) result = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            started_.erase(pid);
            pending_.erase(pid);
            continue;
        }
        if (!WIFSTOPPED(st)) continue;
        int sig = WSTOPSIG(st);
        int event = st >> 16;
        if (event == PTRACE_EVENT_EXIT && pid != child) {
            // A process that ends is let go: its parent then sees it end when it ends. Traced
            // to its end, it would read as ended to a pidfd (a zombie) and as running to
            // waitpid until this tracer took its status, and its parent would sample, in that
            // window, what it waits for.
            ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            started_.erase(pid);
            pending_.erase(pid);
        } else if (event == PTRACE_EVENT_SECCOMP) {
            OnStop(pid);
        } else if (sig == (SIGTRAP | 0x80)) {
            OnExit(pid);
        } else if (event != 0) {
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else if (sig == SIGSTOP && started_.insert(pid).second) {
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);  // a new process's first stop
        } else {
            ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(
                                                    sig == SIGTRAP ? 0 : sig)));
        }
    }
    if (!list_file.empty()) {
        FILE *f = fopen(list_file.c_str(), "we");
        if (f == nullptr || fwrite(list_.data(), 1, list_.size(), f) != list_.size() ||
            fclose(f) != 0)
            Die("write " + list_file);
    }
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    Tracer t;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](int n) {
            if (i + n >= argc) Die("missing value of " + a);
            return argv[i + n];
        };
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--device") {
            t.devices.push_back(value(1));
            ++i;
        } else if (a == "--list") {
            t.list_file = value(1);
            ++i;
        } else if (a == "--cut") {
            t.cutting = true;
            t.cut = {value(1), value(2), value(3)};
            char *end = nullptr;
            t.cut_occurrence = strtol(value(4), &end, 10);
            if (*end != '\0' || t.cut_occurrence < 1) Die("bad occurrence: " + std::string(argv[i + 4]));
            i += 4;
        } else if (a == "--when") {
            std::string w = value(1);
            if (w != "before" && w != "after") Die("--when takes before or after");
            t.cut_after = w == "after";
            ++i;
        } else if (a == "--images") {
            t.images = value(1);
            ++i;
        } else if (a == "--media") {
            t.media_dir = value(1);
            ++i;
        } else {
            Die("unknown option '" + a + "'");
        }
    }
    if (i >= argc) Die("no command (usage: [--device DEV]... [--list FILE | --cut ...] -- COMMAND)");
    if (t.cutting && (t.images.empty() || t.media_dir.empty())) Die("--cut needs --images and --media");
    return t.Run(argv + i);
}

#else

int main() {
    fprintf(stderr, "orva-sandbox-cut-tracer: only x86-64 is supported\n");
    return 2;
}

#endif
