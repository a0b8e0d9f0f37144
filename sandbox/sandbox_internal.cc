// The small helpers the parts of the appliance sandbox share: errors, whole reads and writes,
// host-side files and programs, paths resolved in the root.
#include "sandbox/sandbox_internal.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace sandbox {

std::string ErrnoText(int err) { return std::strerror(err); }

[[noreturn]] void Throw(const std::string &what) { throw std::runtime_error("sandbox: " + what); }

[[noreturn]] void ThrowErrno(const std::string &what) { Throw(what + ": " + ErrnoText(errno)); }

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

bool WriteAll(int fd, const std::string &s) { return WriteAll(fd, s.data(), s.size()); }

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
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    *out = ReadAllFd(fd.Get());
    return true;
}

// The path without its leading slashes ("" for the root).
std::string Relative(const std::string &path) {
    size_t i = path.find_first_not_of('/');
    return i == std::string::npos ? std::string() : path.substr(i);
}

void SplitParent(const std::string &path, std::string *dir, std::string *name) {
    std::string rel = Relative(path);
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos) {
        dir->assign(1, '/');
        *name = rel;
    } else {
        dir->assign(1, '/').append(rel, 0, slash);
        *name = rel.substr(slash + 1);
    }
}

std::string MkdirP(const std::string &path, mode_t mode) {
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

std::string WriteHostFile(const std::string &path, const std::string &content, mode_t mode) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return "create " + path + ": " + ErrnoText(errno);
    if (fchmod(fd.Get(), mode) != 0 || !WriteAll(fd.Get(), content))
        return "write " + path + ": " + ErrnoText(errno);
    return "";
}

std::string MountTmpfs(const std::string &where, const std::string &opts) {
    if (std::string e = MkdirP(where); !e.empty()) return e;
    if (mount("orva-sandbox", where.c_str(), "tmpfs", MS_NOSUID, opts.c_str()) != 0)
        return "mount tmpfs on " + where + ": " + ErrnoText(errno);
    return "";
}

// Runs a host program (holder only, before any command runs); returns its output on failure.
std::string RunHostProgram(const std::vector<std::string> &argv) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return "pipe: " + ErrnoText(errno);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Spawned, not forked: the caller (the test process or its holder) may be large, and a
    // fork would copy its page tables only for the exec to drop them.
    Fd rd(pipefd[0]), wr(pipefd[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, wr.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, wr.Get(), 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return argv[0] + " cannot be started: " + ErrnoText(rc);
    wr.Reset();
    std::string out = ReadAllFd(rd.Get());
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return "";
    std::string what = WIFEXITED(st) && WEXITSTATUS(st) == 127 ? " (missing?)" : "";
    return argv[0] + what + " failed: " + out;
}

std::string DeviceName(const std::string &device) {
    std::string d = device;
    if (d.rfind("/dev/", 0) == 0) d = d.substr(5);
    return d;
}

int OpenIn(int root_fd, const std::string &path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<__u64>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    std::string rel = Relative(path);
    if (rel.empty()) rel.assign(1, '.');
    return static_cast<int>(syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how));
}

// The mount points of a mount table as Appliance::Mounts gives it, in its order.
std::vector<std::string> MountPoints(const std::string &table) {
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

}  // namespace sandbox
