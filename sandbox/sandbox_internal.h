// What the parts of the appliance sandbox share and nothing outside it uses: the Appliance's
// state, the descriptor owner, the fixed paths inside the root and the small host-side helpers
// (defined once, in sandbox_internal.cc).
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sandbox/kernel_entries.h"
#include "sandbox/sandbox.h"

namespace sandbox {

// Inside the sandbox: records and outputs of the stand-in tools, the real cksum.
constexpr const char *kPrivateDir = "/.orva-sandbox";
constexpr const char *kModuleTools[] = {"/sbin/insmod", "/sbin/rmmod", "/sbin/modprobe"};
constexpr const char *kCksumTool = "/usr/bin/cksum";
// The images and the mark of a power cut (of a program or of a system call).
constexpr const char *kCutDir = "/.orva-sandbox/cut";

std::string ErrnoText(int err);

[[noreturn]] void Throw(const std::string &what);

[[noreturn]] void ThrowErrno(const std::string &what);

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.Release()) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) Reset(o.Release());
        return *this;
    }
    ~Fd() { Reset(); }
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

bool WriteAll(int fd, const char *p, size_t n);
bool WriteAll(int fd, const std::string &s);
std::string ReadAllFd(int fd);
// Reads a host file; false if it cannot be opened.
bool ReadHostFile(const std::string &path, std::string *out);
// The path without its leading slashes ("" for the root).
std::string Relative(const std::string &path);
void SplitParent(const std::string &path, std::string *dir, std::string *name);

// Host-side helpers used by the holder while it builds the root (no sandbox resolution: the
// holder works on its own view of the paths it creates). Each returns an error text, "" on
// success.
std::string MkdirP(const std::string &path, mode_t mode = 0755);
std::string WriteHostFile(const std::string &path, const std::string &content, mode_t mode);
std::string MountTmpfs(const std::string &where, const std::string &opts);
// Runs a host program (holder only, before any command runs); returns its output on failure.
std::string RunHostProgram(const std::vector<std::string> &argv);

// Opens `path` resolved inside the root `root_fd` (links included).
int OpenIn(int root_fd, const std::string &path, int flags, mode_t mode = 0);

// Attaches `image` (from `offset`, `size` bytes of it; 0: to its end) to a free loop device
// with autoclear; returns the open loop descriptor, or -1 with *error set.
int AttachLoop(const std::string &image, std::string *error, uint64_t offset = 0,
               uint64_t size = 0);
// The device nodes of the loop device `loop` under the name `name`: in the root's /dev and
// in the state's devs/. "" or what failed.
std::string MakeNodes(const std::string &root, const std::string &state, const std::string &name,
                      int loop);

// "orvaboot1" for "/dev/orvaboot1" or "orvaboot1".
std::string DeviceName(const std::string &device);

// The mount points of a mount table as Appliance::Mounts gives it, in its order.
std::vector<std::string> MountPoints(const std::string &table);

struct Appliance::State {
    Options options;
    std::string tag;    // "orva-sandbox.<pid>.<n>": names the state and the loop backing files
    std::string state;  // "/tmp/<tag>" in the holder's namespace
    std::string root;   // state + "/root"
    pid_t holder = -1;
    Fd control;  // write end; closing it ends the holder
    Fd root_fd;  // O_PATH on the root, reached through the holder
    Fd ns_mnt, ns_ipc, ns_net, ns_uts;
    std::vector<std::pair<std::string, std::string>> env;
    std::map<std::string, int> tools;  // path -> id
    std::vector<std::string> initial_mounts;  // mount points (sandbox paths) of a fresh start
    std::optional<PowerCut> armed;            // the cut whose wrapper is in place
    std::unique_ptr<KernelEntries> kernel;

    // System-log catcher.
    Fd log_sock;
    Fd log_stop;  // eventfd
    std::thread log_thread;
    mutable std::mutex log_mu;
    mutable std::vector<SyslogEntry> log;
    size_t log_taken = 0;  // entries already given out by TakeSyslog

    std::string Outside(const std::string &path) const {  // holder-view path via /proc
        return "/proc/" + std::to_string(holder) + "/root" + path;
    }
    void DrainLog() const;  // log_mu held
    int HolderMain(int ready_w, int control_r, int log_fd, int fuse_fd);
    std::string BuildRoot(int log_fd, int fuse_fd, std::vector<int> *loops);
    // The partitions of the options as loop devices: part of BuildRoot.
    std::string MakePartitions(std::vector<int> *loops);
    // The disks of the options, their partitions in place (formatted by MakePartitions): part
    // of MakePartitions (disk.cc).
    std::string MakeDisks(std::vector<int> *loops);
    std::string Inspect(const std::string &device, const std::string &path, bool list) const;
    // A run of argv, or of fn when it is not null (argv then only names it in messages).
    RunResult Launch(const std::vector<std::string> &argv, const std::function<int()> *fn,
                     std::chrono::milliseconds limit, const std::string &cwd,
                     const std::string &stdin_text);
    void Stop();  // idempotent; also what a half-built Appliance gets from its destructor
    ~State() { Stop(); }
};

}  // namespace sandbox
