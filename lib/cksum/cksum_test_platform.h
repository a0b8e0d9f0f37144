// Test support for the checksum-list routines (tests, fuzz target and benchmark only).
//
// Verification runs the appliance's "/usr/bin/cksum" with "-o 3" and passes its output
// through the fixed file "/tmp/cksum.tmp". This machine's cksum refuses "-o", and several
// test processes may run at once. EnterTestPlatform therefore moves the calling process into
// its own mount namespace (needs root) with an empty private /tmp and, at "/usr/bin/cksum", a
// stand-in that accepts the appliance's options and prints what the host's cksum prints
// without options: the POSIX CRC, the byte count and the name. The host is not changed.
//
// The stand-in records each call (its arguments, NUL-separated, one call per line) in
// kCallsPath, and answers as told by files a test may create: kOutputPath replaces its
// output, kStatusPath (a number) its exit status.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cksum_testing {

inline constexpr const char kPlatformDir[] = "/tmp/.cksum-platform";
inline constexpr const char kHostCksum[] = "/tmp/.cksum-platform/host-cksum";
inline constexpr const char kStandIn[] = "/tmp/.cksum-platform/cksum";
inline constexpr const char kCallsPath[] = "/tmp/.cksum-platform/calls";
inline constexpr const char kOutputPath[] = "/tmp/.cksum-platform/output";
inline constexpr const char kStatusPath[] = "/tmp/.cksum-platform/status";
inline constexpr const char kProgramPath[] = "/usr/bin/cksum";

inline std::string Errno(const std::string &what) { return what + ": " + strerror(errno); }

inline bool WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && ok;
}

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string StandInScript() {
    return std::string("#!/bin/sh\n") + "printf '%s\\0' \"$0\" \"$@\" >> " + kCallsPath +
           "\necho >> " + kCallsPath + "\nif [ -f " + kOutputPath + " ]; then cat " +
           kOutputPath + "; exit $(cat " + kStatusPath + " 2>/dev/null || echo 0); fi\n" +
           "if [ -f " + kStatusPath + " ]; then exit $(cat " + kStatusPath + "); fi\n" +
           "if [ \"$1\" = -o ] && [ \"$2\" = 3 ]; then shift 2; fi\n" + "exec " + kHostCksum +
           " \"$@\"\n";
}

// Returns "" once the calling process runs on the test platform, else what is missing.
// Idempotent within one process.
inline std::string EnterTestPlatform() {
    static std::string result = [] {
        if (geteuid() != 0) return std::string("the checksum tests need root (mount namespace)");
        if (access(kProgramPath, X_OK) != 0) return Errno(std::string("no ") + kProgramPath);
        if (unshare(CLONE_NEWNS) != 0) return Errno("unshare(CLONE_NEWNS)");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return Errno("making / private");
        }
        if (mount("cksum-test-tmp", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
            return Errno("tmpfs on /tmp");
        }
        // The working directory (the build tree) may lie under the /tmp just covered.
        if (chdir("/") != 0) return Errno("chdir /");
        if (mkdir(kPlatformDir, 0755) != 0) return Errno("mkdir platform");
        if (!WriteFile(kHostCksum, "")) return Errno("host cksum mount point");
        if (mount(kProgramPath, kHostCksum, nullptr, MS_BIND, nullptr) != 0) {
            return Errno("bind of the host cksum");
        }
        if (!WriteFile(kStandIn, StandInScript(), 0755)) return Errno("stand-in script");
        if (mount(kStandIn, kProgramPath, nullptr, MS_BIND, nullptr) != 0) {
            return Errno("bind of the stand-in over /usr/bin/cksum");
        }
        return std::string();
    }();
    return result;
}

// The argument vectors of the stand-in's calls so far (argv[0] first), oldest first.
inline std::vector<std::vector<std::string>> StandInCalls() {
    std::vector<std::vector<std::string>> calls;
    std::string all = ReadFile(kCallsPath);
    size_t pos = 0;
    while (pos < all.size()) {
        std::vector<std::string> argv;
        while (pos < all.size() && all[pos] != '\n') {
            size_t nul = all.find('\0', pos);
            if (nul == std::string::npos) break;
            argv.push_back(all.substr(pos, nul - pos));
            pos = nul + 1;
        }
        ++pos;
        calls.push_back(argv);
    }
    return calls;
}

// Back to the stand-in's normal answer, with no calls recorded.
inline void ResetStandIn() {
    unlink(kCallsPath);
    unlink(kOutputPath);
    unlink(kStatusPath);
}

}  // namespace cksum_testing
