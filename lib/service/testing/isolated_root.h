// Test support: runs a test body in a forked child inside a throwaway root, so that library
// routines with fixed absolute paths ("/usr/orva/etc/orvaservice.d", "/tmp/.ha.conf",
// "/etc.defaults/VERSION" ...) can be exercised unchanged without touching the host.
//
// The child gets private mount (and on request UTS) namespaces; its root is an overlay of the
// host's "/" whose writes land in a tmpfs that dies with the namespace; /tmp, /run and /dev are
// fresh, /dev holds null, zero, random, urandom and a "log" socket that records every syslog
// message. The body runs in the child with gtest assertions; a failure there fails the test.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define CLUSTER_TESTING_LSAN 1
#endif
#endif

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cluster_testing {

struct LogLine {
    int priority;      // 0..7
    int facility;      // LOG_USER, LOG_AUTH ... (already shifted)
    std::string text;  // after "tag: "
};

// Inside the child: the throwaway root's helpers.
class Root {
  public:
    // The socket's queue holds only a few datagrams: a thread keeps it empty so that a routine
    // that logs much never blocks.
    explicit Root(int log_fd) : log_fd_(log_fd), drainer_([this] { Drain(); }) {}
    ~Root() {
        stop_ = true;
        drainer_.join();
    }
    Root(const Root &) = delete;
    Root &operator=(const Root &) = delete;

    static void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644) {
        MkdirP(path.substr(0, path.rfind('/')));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        ASSERT_TRUE(out) << "cannot write " << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
    static std::string ReadFile(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static bool Exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    static mode_t Mode(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static void MkdirP(const std::string &dir) {
        for (size_t i = 1; i <= dir.size(); ++i) {
            if (i == dir.size() || dir[i] == '/') {
                (void)mkdir(dir.substr(0, i).c_str(), 0755);
            }
        }
    }
    // A stand-in tool: a shell script that records its arguments, one per line, in
    // "<path>.calls" and exits with the status.
    static void SetTool(const std::string &path, int status, const std::string &extra = "") {
        WriteFile(path,
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$*\" >> '" +
                      path + ".calls'\n" + extra + "exit " + std::to_string(status) + "\n",
                  0755);
    }
    static std::string ToolCalls(const std::string &path) { return ReadFile(path + ".calls"); }

    // Every syslog message since the last call. syslog() returns once its datagram is queued,
    // so everything logged before this call is seen.
    std::vector<LogLine> TakeLog() {
        std::lock_guard<std::mutex> hold(mutex_);
        ReadQueued();
        std::vector<LogLine> lines;
        lines.swap(lines_);
        return lines;
    }
    // The texts of TakeLog.
    std::vector<std::string> TakeTexts() {
        std::vector<std::string> texts;
        for (const LogLine &line : TakeLog()) {
            texts.push_back(line.text);
        }
        return texts;
    }

  private:
    // Called with the mutex held.
    void ReadQueued() {
        char buf[8192];
        for (;;) {
            ssize_t n = recv(log_fd_, buf, sizeof(buf) - 1, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            buf[n] = '\0';
            lines_.push_back(Parse(buf));
        }
    }
    void Drain() {
        while (!stop_) {
            struct pollfd p = {log_fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                std::lock_guard<std::mutex> hold(mutex_);
                ReadQueued();
            }
        }
    }
    static LogLine Parse(const char *raw) {
        LogLine line{0, 0, raw};
        if (raw[0] != '<') {
            return line;
        }
        char *end = nullptr;
        long pri = strtol(raw + 1, &end, 10);
        if (end == nullptr || *end != '>') {
            return line;
        }
        line.priority = (int)(pri & 7);
        line.facility = (int)(pri & ~7L);
        // "<PRI>Mmm dd hh:mm:ss tag[pid]: text"
        const char *rest = end + 1;
        if (strlen(rest) > 16) {
            rest += 16;
        }
        const char *colon = strstr(rest, ": ");
        line.text = colon != nullptr ? colon + 2 : rest;
        return line;
    }
    int log_fd_;
    std::mutex mutex_;
    std::vector<LogLine> lines_;
    std::atomic<bool> stop_{false};
    std::thread drainer_;
};

namespace detail {

inline void Die(const char *what) {
    fprintf(stderr, "isolated root: %s failed: %s (needs root, mount namespaces, overlayfs)\n",
            what, strerror(errno));
    fflush(stderr);
    _exit(99);
}

inline void MakeNode(const std::string &path, unsigned major_no, unsigned minor_no) {
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major_no, minor_no)) < 0) {
        Die("mknod");
    }
}

}  // namespace detail

struct Options {
    std::string hostname;  // non-empty: a UTS namespace with this host name
};

// Runs body in the child; the test fails if the body failed or the child could not be set up.
inline void RunIsolated(const std::function<void(Root &)> &body, const Options &options = {}) {
    char state[] = "/tmp/cluster-root-XXXXXX";
    ASSERT_NE(mkdtemp(state), nullptr) << strerror(errno);
    const std::string dir = state;
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) {
        int flags = CLONE_NEWNS | (options.hostname.empty() ? 0 : CLONE_NEWUTS);
        if (unshare(flags) < 0) {
            detail::Die("unshare");
        }
        if (!options.hostname.empty() &&
            sethostname(options.hostname.c_str(), options.hostname.size()) < 0) {
            detail::Die("sethostname");
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
            detail::Die("making / private");
        }
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") < 0) {
            detail::Die("mount tmpfs");
        }
        const std::string upper = dir + "/upper", work = dir + "/work", root = dir + "/root";
        for (const std::string &d : {upper, work, root}) {
            (void)mkdir(d.c_str(), 0755);
        }
        std::string opts = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
        if (mount("overlay", root.c_str(), "overlay", 0, opts.c_str()) < 0) {
            detail::Die("mount overlay");
        }
        for (const char *fresh : {"/tmp", "/run", "/dev"}) {
            std::string target = root + fresh;
            (void)mkdir(target.c_str(), 0755);
            if (mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755") < 0) {
                detail::Die("mount tmpfs");
            }
        }
        (void)chmod((root + "/tmp").c_str(), 01777);
        detail::MakeNode(root + "/dev/null", 1, 3);
        detail::MakeNode(root + "/dev/zero", 1, 5);
        detail::MakeNode(root + "/dev/random", 1, 8);
        detail::MakeNode(root + "/dev/urandom", 1, 9);
        if (mount("/proc", (root + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0) {
            detail::Die("bind /proc");
        }
        int log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/dev/log", root.c_str());
        if (log_fd < 0 || bind(log_fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
            detail::Die("binding the log socket");
        }
        // Tests that drop their effective ids still log.
        (void)chmod(addr.sun_path, 0666);
        if (chroot(root.c_str()) < 0 || chdir("/") < 0) {
            detail::Die("chroot");
        }
        closelog();
        {
            Root r(log_fd);
            body(r);
        }
        closelog();
        int failed = ::testing::Test::HasFailure() ? 1 : 0;
#ifdef CLUSTER_TESTING_LSAN
        // _exit skips the sanitizer's own leak check; the child's leaks count too.
        if (__lsan_do_recoverable_leak_check() != 0) {
            failed = 1;
        }
#endif
        fflush(nullptr);
        _exit(failed);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    (void)rmdir(dir.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "isolated child ended by signal " << WTERMSIG(status);
    ASSERT_NE(WEXITSTATUS(status), 99) << "isolated root could not be set up (see stderr)";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "assertions failed in the isolated child (see above)";
}

}  // namespace cluster_testing
