// Runs: a command or a routine of the test process in a fresh PID namespace inside the
// Appliance, the calling thread moved inside (Inside), and a private /tmp for a test process.
#include "sandbox/sandbox_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace sandbox {

namespace {

constexpr const char *kDefaultPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The fast clock: libfaketime (Debian's faketime package) preloaded into every run, active only
// in programs named "updater" (a statically linked one ignores the preload). Its sleeps, polls
// and clock readings run at a hundred times real speed; file times stay the kernel's.
// AddressSanitizer's allocator reads the clock on its first allocation, before libfaketime is
// initialised, and libfaketime's lookup of the real clock allocates: the two wait on each other
// for ever. Without the allocator's periodic release to the system it never reads the clock.
#if defined(__x86_64__)
#define ORVA_MULTIARCH "x86_64-linux-gnu"
#elif defined(__aarch64__)
#define ORVA_MULTIARCH "aarch64-linux-gnu"
#else
#error "the fast clock's library path is unknown for this architecture"
#endif
constexpr const char *kFastClockLibrary = "/usr/lib/" ORVA_MULTIARCH "/faketime/libfaketime.so.1";
constexpr const char *kFastClockEnv[] = {"FAKETIME=+0 x100", "FAKETIME_ONLY_CMDS=updater",
                                         "NO_FAKE_STAT=1"};

// What a run sees at /proc: a proc of the caller's PID namespace, the host's settings under
// /proc/sys and the magic SysRq key out of reach, only the sandbox's own kernel entries
// writable. Only system calls: it runs between fork and exec. Returns false on failure.
struct ProcMounts {
    std::string proc, proc_sys, sysrq, kernel_src, kernel_dst;
    explicit ProcMounts(const std::string &root, const std::string &state)
        : proc(root + "/proc"),
          proc_sys(proc + "/sys"),
          sysrq(proc + "/sysrq-trigger"),
          kernel_src(state + "/kernel"),
          kernel_dst(proc + "/sys/kernel") {}
    bool Mount() const {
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

}  // namespace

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
    if (argv.empty()) Throw("Run: empty argument vector");
    return s_->Launch(argv, nullptr, limit, cwd, stdin_text);
}

RunResult Appliance::RunInside(const std::function<int()> &fn, std::chrono::milliseconds limit,
                               const std::string &cwd) {
    // Buffered output of this process would otherwise be written a second time by the copy.
    fflush(nullptr);
    return s_->Launch({"(routine)"}, &fn, limit, cwd, "");
}

RunResult Appliance::State::Launch(const std::vector<std::string> &argv,
                                   const std::function<int()> *fn,
                                   std::chrono::milliseconds limit, const std::string &cwd,
                                   const std::string &stdin_text) {
    State &s = *this;
    // Everything the children need is prepared here: after fork they only make system calls.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings = {kDefaultPath, "HOME=/root", "LANG=C"};
    if (!s.options.real_clock) {
        // The host's: the root lies over the host's "/".
        if (access(kFastClockLibrary, R_OK) != 0)
            Throw(std::string("the fast clock's library is missing: ") + kFastClockLibrary +
                  " (Debian package faketime; or Options::real_clock)");
        env_strings.push_back(std::string("LD_PRELOAD=") + kFastClockLibrary);
        env_strings.insert(env_strings.end(), std::begin(kFastClockEnv), std::end(kFastClockEnv));
        env_strings.push_back(std::string("ASAN_OPTIONS=") + kFastClockAsanOption);
    }
    for (const auto &var : s.env) {
        std::string prefix = var.first + "=";
        std::string entry = prefix + var.second;
        auto same = std::find_if(env_strings.begin(), env_strings.end(), [&](const auto &x) {
            return x.compare(0, prefix.size(), prefix) == 0;
        });
        if (same != env_strings.end() && var.first == "ASAN_OPTIONS" && !s.options.real_clock)
            *same = entry + ":" + kFastClockAsanOption;  // the test's options, the clock's last
        else if (same != env_strings.end())
            *same = entry;
        else
            env_strings.push_back(entry);
    }
    std::vector<char *> envp;
    for (auto &e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const ProcMounts proc(s.root, s.state);
    const std::string exec_fail = "orva-sandbox: cannot execute " + argv[0] + ": ";
    const int ns_fds[4] = {s.ns_ipc.Get(), s.ns_net.Get(), s.ns_uts.Get(), s.ns_mnt.Get()};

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
        if (getppid() != parent) _exit(1);
        // The test process's ends: held here, they would keep the command's stdin open.
        close(in_w.Get());
        close(out_r.Get());
        close(err_r.Get());
        close(status_r.Get());
        for (int fd : ns_fds) {
            if (fd >= 0 && setns(fd, 0) != 0) {
                WriteAll(err_w.Get(), "orva-sandbox: setns failed\n");
                _exit(1);
            }
        }
        // Nothing else of the test process stays open here: this process and pid 1 live as
        // long as the run, and a file another thread is writing (a program copied in) could
        // not be executed while they held it.
        {
            int keep[4] = {in_r.Get(), out_w.Get(), err_w.Get(), status_w.Get()};
            std::sort(keep, keep + 4);
            unsigned from = 3;
            for (int fd : keep) {
                if (fd < 3) continue;
                if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
                from = static_cast<unsigned>(fd) + 1;
            }
            close_range(from, ~0U, 0);
        }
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
        if (init > 0) {
            close(alive[0]);
            int st;
            while (waitpid(init, &st, 0) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        // pid 1 of the run's namespace.
        close(alive[1]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pollfd parent_end = {alive[0], POLLIN, 0};
        if (poll(&parent_end, 1, 0) != 0) _exit(1);  // hung up: the parent is gone
        close(alive[0]);
        if (!proc.Mount()) {
            WriteAll(err_w.Get(), "orva-sandbox: cannot mount /proc\n");
            _exit(1);
        }
        if (chroot(s.root.c_str()) != 0 || chdir(cwd.c_str()) != 0) {
            WriteAll(err_w.Get(), "orva-sandbox: cannot enter the root or the directory\n");
            _exit(1);
        }
        pid_t cmd = fork();
        if (cmd < 0) _exit(1);
        if (cmd == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (dup2(in_r.Get(), 0) < 0 || dup2(out_w.Get(), 1) < 0 || dup2(err_w.Get(), 2) < 0)
                _exit(127);
            close_range(3, ~0U, 0);
            if (fn) {
                environ = envp.data();
                int rc = (*fn)();
                fflush(nullptr);
                // _exit: the copy shares the test's memory but not its threads, so the leak
                // checker would take what those threads hold for leaks (and it cannot inspect a
                // copy whose ids a routine changed). The test process itself is checked.
                _exit(rc);
            }
            execvpe(args[0], args.data(), envp.data());
            int e = errno;
            WriteAll(2, exec_fail);
            WriteAll(2, std::strerror(e));
            WriteAll(2, "\n");
            _exit(127);
        }
        int st = 0;
        for (;;) {
            pid_t w = waitpid(-1, &st, 0);
            if (w == cmd) break;
            if (w < 0 && errno != EINTR) _exit(1);
        }
        WriteAll(status_w.Get(), reinterpret_cast<const char *>(&st), sizeof st);
        _exit(0);  // the kernel kills whatever the command left running
    }
    in_r.Reset();
    out_w.Reset();
    err_w.Reset();
    status_w.Reset();

    RunResult r;
    size_t in_off = 0;
    if (stdin_text.empty())
        in_w.Reset();
    else
        fcntl(in_w.Get(), F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    // The child's end is watched as well as the pipes: a command may close its output early
    // and still run on.
    Fd child_fd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    if (!child_fd) ThrowErrno("pidfd_open");
    bool child_done = false;
    int st = 0;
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
        if (left <= 0) {
            if (killed) break;  // the namespace is gone; do not wait for stray descriptors
            kill(child, SIGKILL);
            killed = r.timed_out = true;
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            continue;
        }
        int pr = poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long>(left, 1000)));
        if (pr < 0 && errno != EINTR) ThrowErrno("poll");
        if (pr <= 0) continue;
        char buf[65536];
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
            pid_t w = waitpid(child, &st, WNOHANG);
            if (w == child || (w < 0 && errno == ECHILD)) child_done = true;
        }
        if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_w.Get(), stdin_text.data() + in_off, stdin_text.size() - in_off);
            if (w > 0) in_off += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.Reset();
            if (in_off == stdin_text.size()) in_w.Reset();
        }
    }
    if (!child_done) {
        kill(child, SIGKILL);
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
    }
    int wst = 0;
    bool have_status = !r.timed_out && read(status_r.Get(), &wst, sizeof wst) == sizeof wst;
    if (r.timed_out) {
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

std::ostream &operator<<(std::ostream &os, const RunResult &r) {
    os << "exit status " << r.exit_status;
    if (r.signal) os << ", signal " << r.signal;
    if (r.timed_out) os << " (timed out)";
    return os << "\n--- stdout\n" << r.out << "\n--- stderr\n" << r.err;
}

// ---- The calling thread inside.

Appliance::Inside::Inside(const Appliance &box) {
    const State &s = *box.s_;
    // A thread that shares its root with others cannot change its mount namespace.
    if (unshare(CLONE_FS) != 0) ThrowErrno("Inside: unshare(CLONE_FS)");
    const char *names[4] = {"mnt", "ipc", "net", "uts"};
    const int target[4] = {s.ns_mnt.Get(), s.ns_ipc.Get(), s.ns_net.Get(), s.ns_uts.Get()};
    host_cwd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 4; ++i) {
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
    for (int i = 3; i >= 0 && failed.empty(); --i) {  // the mount namespace last: it moves "/"
        if (target[i] >= 0 && setns(target[i], 0) != 0)
            failed = std::string("setns ") + names[i] + ": " + ErrnoText(errno);
    }
    // /proc first: its paths are the holder's.
    if (failed.empty() && !ProcMounts(s.root, s.state).Mount())
        failed = "mount /proc: " + ErrnoText(errno);
    if (failed.empty() && (chroot(s.root.c_str()) != 0 || chdir("/") != 0))
        failed = "enter the root: " + ErrnoText(errno);
    if (!failed.empty()) {
        Leave();
        Throw("Inside: " + failed + " (needs root: CAP_SYS_ADMIN, CAP_SYS_CHROOT)");
    }
}

Appliance::Inside::~Inside() { Leave(); }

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
    if (unshare(CLONE_NEWNS) != 0)
        ThrowErrno("PrivateTmp: cannot create a mount namespace (needs root)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ThrowErrno("PrivateTmp: make the mount namespace private");
    for (const char *dir : {"/tmp", "/run", "/var/log"}) {
        if (mount("orva-sandbox", dir, "tmpfs", 0, "mode=1777") != 0)
            ThrowErrno(std::string("PrivateTmp: mount tmpfs on ") + dir);
    }
    // The working directory (the build tree) may lie under a directory just covered.
    if (chdir("/") != 0) ThrowErrno("PrivateTmp: chdir /");
}

}  // namespace sandbox
