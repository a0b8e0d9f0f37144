// Part of the test platform, for fuzz targets: a private root for routines that read and write
// fixed absolute paths
// ("/tmp/.ha.conf", "/etc.defaults/VERSION", "/usr/orva/etc/...").
//
// EnterFuzzRoot moves the calling process (once, from LLVMFuzzerInitialize) into its own mount
// namespace and chroots it into an overlay of the host's root filesystem whose writes land in
// a tmpfs that dies with the namespace; /tmp, /run and /dev are fresh, /proc and /sys are the
// host's. The host is never changed by the routine under test.
//
// The fuzzer itself must keep working there: its binary, working directory and every path on
// its command line (corpus directories, -artifact_prefix=..., -exact_artifact_path=...) are
// bound back at their own paths, even where they lie under /tmp or on another filesystem, so
// that new inputs and crash files reach the host and -jobs/-fork workers (started from the
// same binary) find everything. Each worker enters a root of its own: the host's root
// filesystem stays reachable below kHostRoot for that.
//
// Needs root and mount namespaces with overlayfs; without them the target aborts with what is
// missing rather than fuzzing nothing.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace fuzz_support {

// The host's root filesystem inside a fuzz root (for the roots of -jobs workers).
inline constexpr char kHostRoot[] = "/.fuzz-host-root";

[[noreturn]] inline void Die(const std::string &what) {
    fprintf(stderr, "fuzz root: %s: %s (needs root, mount namespaces and overlayfs)\n",
            what.c_str(), strerror(errno));
    abort();
}

inline void MkdirP(const std::string &dir) {
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') (void)mkdir(dir.substr(0, i).c_str(), 0755);
    }
}

// Writes a whole file, creating its directory; aborts on failure (a fuzz input that cannot be
// placed must not count as tested).
inline void WriteFile(const std::string &path, const void *data, size_t size, mode_t mode = 0644) {
    MkdirP(path.substr(0, path.rfind('/')));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) Die("open " + path);
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) Die("write " + path);
        p += n;
        size -= static_cast<size_t>(n);
    }
    if (close(fd) != 0) Die("close " + path);
}

inline void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
    WriteFile(path, text.data(), text.size(), mode);
}

namespace detail {

inline std::string Real(const std::string &path) {
    char out[PATH_MAX];
    return realpath(path.c_str(), out) != nullptr ? std::string(out) : std::string();
}

// The directory a command-line path names or will be created in, resolved; "" if none.
inline std::string KeptDir(const std::string &path) {
    if (path.empty()) return "";
    struct stat st;
    std::string real = Real(path);
    if (!real.empty() && stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return real;
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    real = Real(parent);
    return !real.empty() && stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? real : "";
}

inline bool Under(const std::string &path, const std::string &dir) {
    return dir == "/" || path == dir || path.rfind(dir + "/", 0) == 0;
}

}  // namespace detail

inline void EnterFuzzRoot(int argc, char **argv) {
    if (geteuid() != 0) {
        errno = EPERM;
        Die("not root");
    }
    // What the fuzzer itself reads and writes.
    std::vector<std::string> kept;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) Die("getcwd");
    kept.push_back(cwd);
    kept.push_back(detail::KeptDir(detail::Real("/proc/self/exe")));
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind('-', 0) == 0) {
            const size_t eq = arg.find('=');
            if (eq == std::string::npos) continue;
            arg = arg.substr(eq + 1);
        }
        kept.push_back(detail::KeptDir(arg));
    }
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> roots;  // kept directories not inside another one
    for (const std::string &k : kept) {
        if (k.empty() || k == "/") continue;
        if (!roots.empty() && detail::Under(k, roots.back())) continue;
        roots.push_back(k);
    }

    struct stat st;
    const std::string lower = stat(kHostRoot, &st) == 0 ? kHostRoot : "/";
    if (unshare(CLONE_NEWNS) != 0) Die("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("making / private");
    // Held open in the new namespace (a bind source must be one of its mounts) before /tmp
    // is covered.
    std::vector<int> fds;
    for (const std::string &k : roots) {
        const int fd = open(k.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) Die("open " + k);
        fds.push_back(fd);
    }
    // The overlay's private layers; /tmp is left behind by the chroot (kept paths there are
    // held open above).
    if (mount("fuzz-root", "/tmp", "tmpfs", 0, "mode=0755") != 0) Die("tmpfs on /tmp");
    const std::string root = "/tmp/root";
    for (const char *d : {"/tmp/upper", "/tmp/work", "/tmp/root"}) MkdirP(d);
    const std::string opts = "lowerdir=" + lower + ",upperdir=/tmp/upper,workdir=/tmp/work";
    if (mount("overlay", root.c_str(), "overlay", 0, opts.c_str()) != 0) Die("overlay of /");
    MkdirP(root + kHostRoot);
    if (mount(lower.c_str(), (root + kHostRoot).c_str(), nullptr, MS_BIND, nullptr) != 0) {
        Die("bind of the host root");
    }
    for (const char *fresh : {"/tmp", "/run"}) {
        MkdirP(root + fresh);
        if (mount("tmpfs", (root + fresh).c_str(), "tmpfs", 0, "mode=1777") != 0) {
            Die(std::string("tmpfs on ") + fresh);
        }
    }
    for (const char *host : {"/proc", "/sys"}) {
        MkdirP(root + host);
        if (mount(host, (root + host).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            Die(std::string("bind of ") + host);
        }
    }
    // A /dev of its own: no log socket, so messages fail fast, and a console that discards
    // what loggers with LOG_CONS fall back to writing there (the host's console stays quiet).
    MkdirP(root + "/dev");
    if (mount("tmpfs", (root + "/dev").c_str(), "tmpfs", 0, "mode=0755") != 0) {
        Die("tmpfs on /dev");
    }
    struct Node {
        const char *name;
        unsigned major_no, minor_no;
    };
    for (const Node &n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"random", 1, 8},
                          Node{"urandom", 1, 9}, Node{"console", 1, 3}}) {
        const std::string path = root + "/dev/" + n.name;
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(n.major_no, n.minor_no)) != 0) {
            Die("mknod " + path);
        }
    }
    for (const auto &link : {std::pair<const char *, const char *>{"fd", "/proc/self/fd"},
                             {"stdin", "/proc/self/fd/0"},
                             {"stdout", "/proc/self/fd/1"},
                             {"stderr", "/proc/self/fd/2"}}) {
        if (symlink(link.second, (root + "/dev/" + link.first).c_str()) != 0) Die("symlink");
    }
    for (size_t i = 0; i < roots.size(); ++i) {
        const std::string target = root + roots[i];
        MkdirP(target);
        const std::string source = "/proc/self/fd/" + std::to_string(fds[i]);
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            Die("bind of " + roots[i]);
        }
        close(fds[i]);
    }
    if (chroot(root.c_str()) != 0) Die("chroot");
    if (chdir(cwd) != 0) Die(std::string("chdir ") + cwd);
}

}  // namespace fuzz_support
