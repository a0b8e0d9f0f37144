// The appliance's block devices: partition images formatted with their files, the loop devices
// that carry them, and reading a partition back through a private read-only mount.
#include "sandbox/nul_fields.h"
#include "sandbox/sandbox_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sandbox {

namespace {
constexpr char kDirectoryHashSeed[] = "hash_seed=6f727661-7361-4e64-8062-6f7800000001";
// The default mount options a journalled filesystem carries in its superblock (every mount
// takes them, the program's own included): a journal commit only when something syncs (or the
// journal fills). The kernel's default commit every 5 s would put on the device, or not, the
// files written without a sync, depending on how long the run took until a power cut; with it
// off, what a power cut leaves is what the programs made durable, the same on every run.
constexpr char kJournalMountOptions[] = "mount_opts=commit=86400";
}  // namespace

int AttachLoop(const std::string &image, std::string *error, uint64_t offset, uint64_t size) {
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
    for (int attempt = 0; attempt < 50; ++attempt) {
        int n = ioctl(ctl.Get(), LOOP_CTL_GET_FREE);
        if (n < 0) {
            *error = "loop devices unavailable: LOOP_CTL_GET_FREE: " + ErrnoText(errno);
            return -1;
        }
        std::string dev = "/dev/loop" + std::to_string(n);
        Fd loop;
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
        loop_config cfg{};
        cfg.fd = static_cast<__u32>(backing.Get());
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        cfg.info.lo_offset = offset;
        cfg.info.lo_sizelimit = size;
        std::snprintf(reinterpret_cast<char *>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s",
                      image.c_str());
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

std::string MakeNodes(const std::string &root, const std::string &state, const std::string &name,
                      int loop) {
    struct stat st {};
    if (fstat(loop, &st) != 0) return "fstat loop: " + ErrnoText(errno);
    for (const std::string &node : {root + "/dev/" + name, state + "/devs/" + name}) {
        if (mknod(node.c_str(), S_IFBLK | 0660, st.st_rdev) != 0)
            return "mknod " + node + ": " + ErrnoText(errno);
    }
    return "";
}

namespace {

enum InspectStatus { kInspectOk = 0, kInspectMissing = 2, kInspectMount = 3, kInspectSetup = 4 };

}  // namespace

std::string Appliance::State::MakePartitions(std::vector<int> *loops) {
    const Options &o = options;
    std::string e;
    for (const Partition &p : o.partitions) {
        std::string name = DeviceName(p.device);
        if (name.empty() || name.find('/') != std::string::npos)
            return "bad partition device name: " + p.device;
        std::string image = state + "/img/" + name + ".img";
        {
            Fd fd(open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!fd) return "create " + image + ": " + ErrnoText(errno);
            if (ftruncate(fd.Get(), static_cast<off_t>(p.size_mib) << 20) != 0)
                return "size " + image + ": " + ErrnoText(errno);
        }
        if (p.fs == "ext2" || p.fs == "ext3" || p.fs == "ext4") {
            std::string content = state + "/img/" + name + ".d";
            if (!(e = MkdirP(content)).empty()) return e;
            for (const auto &[path, data] : p.files) {
                std::string full = content + "/" + Relative(path);
                if (!path.empty() && path.back() == '/') {
                    if (!(e = MkdirP(full)).empty()) return e;
                    continue;
                }
                std::string dir, base;
                SplitParent(full, &dir, &base);
                if (!(e = MkdirP(dir)).empty()) return e;
                if (!(e = WriteHostFile(full, data, 0644)).empty()) return e;
            }
            // One directory hash seed for every filesystem: a directory lists its names in
            // the order of their hashes, so that a program that walks a directory (cp -r,
            // rm -r) does so in the same order on every appliance with the same files, and
            // runs of the same patch, power cuts included, repeat each other.
            if (!(e = RunHostProgram({"/sbin/mke2fs", "-q", "-F", "-t", p.fs, "-E",
                                      kDirectoryHashSeed, "-d", content, image}))
                     .empty())
                return e;
            if ((p.fs == "ext3" || p.fs == "ext4") &&
                !(e = RunHostProgram({"/sbin/tune2fs", "-E", kJournalMountOptions, image})).empty())
                return e;
        } else if (p.fs == "vfat") {
            if (!p.files.empty()) return "files on a vfat partition are not supported";
            if (!(e = RunHostProgram({"/sbin/mkfs.vfat", image})).empty()) return e;
        } else if (p.fs != "none") {
            return "unknown filesystem type for " + p.device + ": " + p.fs;
        }
        // A partition of a disk is attached at its place in the disk's image (MakeDisks).
        if (std::any_of(o.disks.begin(), o.disks.end(), [&](const Disk &d) {
                return std::find(d.partitions.begin(), d.partitions.end(), p.device) !=
                       d.partitions.end();
            }))
            continue;
        int loop = AttachLoop(image, &e);
        if (loop < 0) return e;
        loops->push_back(loop);
        if (!(e = MakeNodes(root, state, name, loop)).empty()) return e;
    }
    return MakeDisks(loops);
}

// ---- Partitions, read through a private read-only mount in a child.

std::string Appliance::PartitionFile(const std::string &device, const std::string &path) const {
    return s_->Inspect(device, path, false);
}

std::vector<std::string> Appliance::PartitionList(const std::string &device,
                                                  const std::string &dir) const {
    std::vector<std::string> names = NulFields(s_->Inspect(device, dir, true));
    std::sort(names.begin(), names.end());
    return names;
}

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
        _exit(n < 0 ? kInspectMissing : kInspectOk);
    }
    wr.Reset();
    std::string out = ReadAllFd(rd.Get());
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (code == kInspectOk) return out;
    if (code == kInspectMissing) Throw(device + ": no " + path);
    if (code == kInspectMount) Throw(device + ": cannot mount " + fs + " read-only");
    Throw(device + ": cannot inspect (namespace setup failed)");
}

}  // namespace sandbox
