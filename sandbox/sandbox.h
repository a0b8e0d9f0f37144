// The appliance sandbox: the platform layer the end-to-end tests run the real program in.
//
// An Appliance is a throwaway root (an overlay of the host's "/" whose changes live in memory)
// inside private mount and IPC namespaces, with the appliance's fixed paths in place: empty
// /tmp, /run and /var/log, chosen kernel entries under /proc/sys/kernel, boot and system
// partitions as real loop devices with real ext2/ext4 filesystems, data volumes with real free
// space, a system-log catcher on /dev/log, and stand-ins for the appliance's own tools. Each Run
// executes a command in a fresh PID namespace inside it, with a time limit; RunInside does the
// same with a routine of the test process, and an Inside object moves the calling thread into
// it for a while. The namespaces, and
// with them the semaphores and files, live as long as the Appliance object; everything (mounts,
// loop devices, memory) goes away with it, also when the test process dies.
//
// The Appliance must be created and destroyed on the same thread (its holder process dies with
// the thread that created it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sandbox {

// The AddressSanitizer option the fast clock needs in every program it runs under (the
// allocator reads the clock before the clock's library is ready).
inline constexpr char kFastClockAsanOption[] = "allocator_release_to_os_interval_ms=-1";

// A block device of the appliance backed by a loop device and an image in memory.
struct Partition {
    std::string device;  // "/dev/orvaboot1" (or "orvaboot1")
    // "ext2", "ext4", "vfat" (formatted, without files: this kernel cannot mount it) or "none".
    // A journalled one carries the default mount option commit=86400 in its superblock: its
    // journal commits when something syncs it, not every five seconds.
    std::string fs = "ext2";
    unsigned size_mib = 16;
    // Initial content: path in the filesystem -> file content; a path ending in "/" is a directory.
    std::map<std::string, std::string> files;
};

// A whole disk that holds some of the partitions: a device of its own with an MBR partition
// table the host's partition tool writes (/sbin/sfdisk, Debian package fdisk), partition n at
// its place in it, the first at 1 MiB and each after the one before. The appliance's
// /sbin/sfdisk then answers "-l -uS -N<n> DISK" with the line "start size type-id" (sectors;
// the id hexadecimal) of partition n, read from that table by the host's tool.
struct Disk {
    std::string device;                   // "/dev/sda"
    std::vector<std::string> partitions;  // devices of Options::partitions, in order: "/dev/sda1"...
};

struct Options {
    bool installed_system = true;  // "/initrd" exists; false: the installation environment
    bool network = false;          // a private network namespace (loopback only)
    std::string hostname;          // non-empty: a private UTS namespace with this host name
    std::vector<Partition> partitions;
    std::vector<Disk> disks;
    std::map<std::string, unsigned> volumes;  // "/volume1" -> size in MiB (a size-limited tmpfs)
    // Volumes of `volumes` on a block device instead: "/volume1" -> "/dev/orvavol1", an ext4
    // filesystem of the volume's size on a loop device of that name (a partition of its own,
    // readable like the others and named in power cuts), mounted at the volume's path from the
    // start; Reboot keeps it mounted, as the next boot mounts it again.
    std::map<std::string, std::string> volume_devices;
    std::optional<std::string> bios_version;  // /sys/class/dmi/id/bios_version
    // The program under test (any program named "updater") runs on a clock a hundred times as
    // fast unless this is set: its fixed pauses (the wait before re-mounting to verify, the
    // once-a-second decompression progress, a peer's response, lock retries) last a hundredth
    // of their time, and its clock runs ahead in the same measure. Other programs of the sandbox
    // (sh, cp, xz, the stand-ins, the probes) keep the real clock. For tests that look at the
    // program's timing.
    bool real_clock = false;
    // The root the commands see. false: an overlay of the host's "/", with every program and
    // shared library of this machine (what the end-to-end tests of the program's own build
    // use). true: what an appliance holds: a static busybox (the host's /usr/bin/busybox,
    // Debian package busybox-static) for the shell and every tool it provides, the sandbox's
    // stand-ins (cksum's runs orva-sandbox-cksum, a static program installed beside the cut
    // tracer), /etc/passwd and /etc/group, and no shared object at all, so that a program
    // that needs the host's C library cannot start, as on an appliance. The fast clock does not
    // apply there (its library is a shared object; a static program ignores it), nor can a
    // disk's partition tool (Disk) run there.
    bool appliance_root = false;
};

struct RunResult {
    int exit_status = -1;  // -1 when killed by a signal or at the time limit
    int signal = 0;        // the signal that ended the command, 0 if it exited
    bool timed_out = false;
    std::string out, err;
};

// "exit status 3 (timed out)\n--- stdout\n...\n--- stderr\n...": for test failure messages.
std::ostream &operator<<(std::ostream &os, const RunResult &r);

// A power cut struck by a program that a run starts: the moment is a call of that program, the
// cut takes what chosen block devices have received at that moment (their loop devices' backing
// images, read without going through the device: what the kernel still holds for a device, its
// page cache and buffers, is lost, as in a real power cut), then kills every process of the run
// at once.
struct PowerCut {
    enum class When {
        kBefore,   // the call never runs
        kHalfway,  // the call has written half of what it writes: its destination for cp (the
                   // last argument, or the source's name in it when that is a directory), its
                   // standard output for any other program
        kAfter,    // the call has completed
    };
    std::string program;          // absolute path inside the sandbox, e.g. "/bin/cp"
    std::string argument;         // non-empty: only calls with this exact argument count
    int occurrence = 1;           // the cut strikes at the n-th call that counts
    When when = When::kBefore;
    std::vector<std::string> devices = {"/dev/orvaboot1", "/dev/orvaboot2"};
};

struct SyslogEntry {
    int priority = 0;  // LOG_ERR ...
    int facility = 0;  // LOG_USER ... (already shifted, compare with the <syslog.h> constants)
    std::string tag;   // "updater" (ident, without "[pid]")
    std::string text;  // the message after "tag: ", exactly as formatted (a "\n" at the end stays)
    std::string raw;   // the datagram as received
};

class Appliance {
  public:
    // Throws std::runtime_error naming what is missing (root, namespaces, overlayfs, loop
    // devices, FUSE; with appliance_root, the static busybox).
    explicit Appliance(Options options = {});
    ~Appliance();
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    // Files of the sandbox, by their path inside it. Parent directories are created as needed.
    // Symbolic links resolve inside the sandbox.
    void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
    void CopyIn(const std::string &host_path, const std::string &path);  // keeps the mode
    std::string ReadFile(const std::string &path) const;                 // throws if missing
    bool Exists(const std::string &path) const;
    void Remove(const std::string &path);  // a file, or a directory with its contents
    void Mkdir(const std::string &path, mode_t mode = 0755);  // with parents
    void Symlink(const std::string &target, const std::string &path);

    // /proc/sys/kernel/<name> as the program sees it (a read gives back the value as set, or
    // as last written inside). "orva_install_flag" exists from the start and behaves like the
    // kernel's reference count: it reads "0"; writing "1" increments, writing "0" decrements.
    void SetKernelEntry(const std::string &name, const std::string &value);
    std::string KernelEntry(const std::string &name) const;  // throws if missing
    void RemoveKernelEntry(const std::string &name);         // absent for the program
    // Every write the program made to the entry, in order (e.g. {"1", "0"} for a lock+unlock).
    std::vector<std::string> KernelEntryWrites(const std::string &name) const;
    std::vector<std::string> KernelEntryNames() const;  // every entry, sorted

    // A stand-in program at `path`: records each call's argument vector (argv[0] is the path)
    // and then runs `extra_script` (sh), prints `out` and exits with `status`. A symbolic link
    // at `path` is replaced. /sbin/insmod, /sbin/rmmod and /sbin/modprobe are stand-ins from
    // the start (status 0, no output), so that no module reaches the host's kernel;
    // /usr/bin/cksum is one as well, answering as the appliance's cksum does.
    void SetTool(const std::string &path, const std::string &out, int status,
                 const std::string &extra_script = "");
    std::vector<std::vector<std::string>> ToolCalls(const std::string &path) const;
    // Forgets the calls recorded so far (nothing for a path that never had a stand-in).
    void ClearToolCalls(const std::string &path);
    // One of the stand-ins the sandbox installs itself, back to its first answer with no calls
    // recorded (throws for any other path).
    void ResetTool(const std::string &path);

    // Extra environment for every later Run (the default is PATH, HOME=/root, LANG=C, and the
    // fast clock's LD_PRELOAD, FAKETIME* and ASAN_OPTIONS unless Options::real_clock; the fast
    // clock's AddressSanitizer option stays at the end of a test's ASAN_OPTIONS).
    void SetEnv(const std::string &name, const std::string &value);

    // Runs argv (argv[0] an absolute path inside the sandbox, or a name looked up in PATH) as
    // pid 2 of a fresh PID namespace; at the limit the whole namespace is killed.
    RunResult Run(const std::vector<std::string> &argv,
                  std::chrono::milliseconds limit = std::chrono::seconds(60),
                  const std::string &cwd = "/", const std::string &stdin_text = "");

    // Runs fn, a routine of this program, where Run runs a command (pid 2 of a fresh PID
    // namespace, Run's environment and working directory, standard output and error captured):
    // for routines with the appliance's fixed paths that change the whole process (ids,
    // priorities) or need processes of their own. fn runs in a forked copy of this process
    // (nothing it changes comes back); its return value is the exit status.
    RunResult RunInside(const std::function<int()> &fn,
                        std::chrono::milliseconds limit = std::chrono::seconds(60),
                        const std::string &cwd = "/");

    // While it lives, the calling thread sees the sandbox: its mount table and root (with a /proc
    // of the host's processes and the sandbox's kernel entries), its IPC, network and UTS
    // namespaces; the working directory is "/". Other threads keep the host's view, and the
    // processes the thread starts inherit its view. For routines that must run in this process
    // (a fuzz target's coverage lives here) or tests of many small cases. The thread stops
    // sharing its root and working directory with the other threads for good. Throws naming
    // what failed.
    class Inside {
      public:
        explicit Inside(const Appliance &box);
        ~Inside();  // back to the host's namespaces and the previous working directory
        Inside(const Inside &) = delete;
        Inside &operator=(const Inside &) = delete;

      private:
        void Leave();
        int host_ns_[4] = {-1, -1, -1, -1};  // mnt, ipc, net, uts of the thread before
        int host_cwd_ = -1;
    };

    std::vector<SyslogEntry> Syslog() const;  // every message so far, in order of arrival
    std::vector<SyslogEntry> TakeSyslog();    // the messages since the last TakeSyslog

    // Contents of a partition's filesystem, read through a private read-only mount.
    std::string PartitionFile(const std::string &device, const std::string &path) const;
    std::vector<std::string> PartitionList(const std::string &device,
                                           const std::string &dir = "/") const;  // sorted names

    // Where a sandbox path can be reached from the host (through the holder's root; absolute
    // symbolic links inside the sandbox do not resolve there, prefer the file operations above).
    std::string HostPath(const std::string &path) const;
    // For another backend that runs the same appliance elsewhere (the virtual appliance):
    // the host path of the image behind a partition or a whole disk as it is now (a partition
    // of a disk has none of its own: throws, as for an unknown device), and the host path of
    // the directory holding every file the sandbox's root gained over the host's (the overlay's
    // upper layer: deletions there are character devices 0/0).
    std::string DeviceImage(const std::string &device) const;
    std::string ChangedFiles() const;
    // Whether something is mounted at `mountpoint` in the sandbox's mount table.
    bool Mounted(const std::string &mountpoint) const;
    // The sandbox's mount table as the program sees it in /proc/mounts (paths inside the sandbox).
    std::string Mounts() const;

    // Power cuts. Arm puts a wrapper at the cut's program (the program itself keeps working
    // through it for every other call); the cut strikes at most once, in whichever later run
    // reaches the moment. One cut is armed at a time: arming another disarms the first.
    void ArmPowerCut(const PowerCut &cut);
    void DisarmPowerCut();  // the program back as it was
    bool PowerCutStruck() const;
    // Empty, or why the cut's views are not what the devices held at the cut: a write reached a
    // device between the cut and its view (another process's sync(2) is system-wide, and the
    // kernel writes back on its own). The run is then to be repeated.
    std::string PowerCutDisturbed() const;
    // What the device had received when the cut struck: a host path to a copy of the whole
    // device (a filesystem image). Throws when no cut struck, the device was not named, or the
    // views were disturbed.
    std::string PowerCutImage(const std::string &device) const;
    // The reboot after a power cut: every mount the runs made is gone (their filesystems
    // unmounted, so the live partitions hold what the kernel had written when the run died),
    // /tmp and /run are empty, the IPC namespace is new (no semaphore survives), the install
    // flag reads 0 again, and the armed cut is disarmed.
    void Reboot();

    // The updater the tests and the demo put into patches: the one set below (a front end
    // finds it at run time), else the one this tree built.
    static std::string UpdaterPath();
    static void SetUpdaterPath(const std::string &path);

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// Moves the whole calling process, for good, into a private mount namespace with empty tmpfs
// mounts on /tmp, /run and /var/log (the working directory becomes "/"): for unit tests of code
// that writes those fixed places, without a whole appliance. Must be called while the process
// has one thread. Throws naming what is missing (root, mount namespaces).
void PrivateTmp();

}  // namespace sandbox
