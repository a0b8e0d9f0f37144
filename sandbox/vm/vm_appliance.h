// The appliance of the namespace backend, run once in a virtual machine instead.
//
// The namespace Appliance (sandbox.h) is built as usual and makes everything: the partition and
// disk images with their files, the files of its root, its kernel entries. RunInVm then gives
// each chosen device's image to a VM as a virtio disk at the device's name (a copy: the
// namespace appliance keeps its own), each data volume as an ext4 disk made from the volume's
// files, the root's files in the RAM disk (a dynamically linked program among them with the
// host's shared objects it loads, the host's xz and rsync for the busybox applets that lack
// their options), and the guest's side of the sandbox (orva-sandbox-vm-agent: the kernel
// entries over /proc/sys/kernel, the system log, the progress file). The guest runs the
// command once with the guest kernel's own semaphores, mounts, sync and block layer, then the
// results come back through a disk of their own: exit status, output, the files asked for, the
// system log, the progress records, the kernel entries and their writes; the disks' images are
// left in the work directory, with each disk's block-write log when asked for.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/sandbox.h"
#include "sandbox/vm/machine.h"

namespace sandbox::vm {

// The host's programs the namespace backend's runs call (the tools the update starts), in place
// of busybox's applets, which lack some of their options and word their messages otherwise:
// the same programs in both backends. The shell too: busybox's runs its own applets for a
// command named without a path, whatever PATH finds. Each where the host has it; the
// appliance's stand-ins (cksum, sfdisk, the module tools) come with its files and are kept.
inline constexpr const char *kHostPrograms[] = {"/bin/sh", "/bin/cp",   "/bin/mv",   "/bin/rm",     "/bin/mkdir",
                                         "/bin/mount", "/bin/umount", "/bin/grep", "/bin/sed",
                                         "/bin/sync",  "/usr/bin/xz", "/usr/bin/rsync"};

struct VmRunSpec {
    std::vector<std::string> devices;  // partitions and whole disks of the appliance
    // Data volumes of the appliance ("/volume1" -> its device in the guest, "/dev/orvavol1"),
    // each an ext4 disk of the volume's size made from its files, mounted at its path.
    std::map<std::string, std::string> volumes;
    std::vector<std::string> command;  // argv; argv[0] absolute inside the guest
    std::string cwd = "/";
    std::chrono::milliseconds limit{std::chrono::minutes(5)};  // the command's, in the guest
    std::vector<std::string> results;  // guest files to bring back (absent ones are left out)
    bool log_writes = false;           // every disk through blklogwrites
    // Guest directories emptied before the command and whose files (not subdirectories) are
    // copied into host directories after it: guest path -> host path (which must exist).
    std::map<std::string, std::string> result_dirs;
    size_t memory_mib = 512;
};

// A progress record of the command, with the sectors each disk ("orvavol1", by its serial) had
// completed writing when the command opened the file to write it.
struct VmProgress {
    double seconds = 0;
    std::string text;
    std::map<std::string, uint64_t> written;
};

// One disk of the run, by the device name the appliance gives it.
struct VmRunDisk {
    std::string device;  // "/dev/orvaboot2", "/volume1"'s "/dev/orvavol1"
    std::string before;  // host path: the image the guest started from
    std::string after;   // host path: the image the guest left
    std::string log;     // host path of its block-write log ("" when not logged)
};

struct VmRunResult {
    VmResult machine;        // the console and the machine's time
    int exit_status = -1;    // the command's; 128 + n when a signal n ended it
    bool timed_out = false;  // killed at spec.limit
    std::string out, err;
    std::map<std::string, std::string> files;  // spec.results that were there
    std::vector<SyslogEntry> syslog;
    std::vector<VmProgress> progress;
    std::map<std::string, std::string> entries;            // kernel entries at the end
    std::map<std::string, std::vector<std::string>> entry_writes;
    std::vector<VmRunDisk> disks;
};

// The guest's side of the sandbox on the host: installed beside the running program, else the
// one of the build tree. "" with *missing when there is none.
std::string HostAgent(std::string *missing);

// Runs spec.command in a VM made of `box` (see above). work: a host directory for the images,
// logs and results. Throws std::runtime_error naming what is missing or failed (no result
// came back: the console is in the message).
VmRunResult RunInVm(const Kernel &kernel, Appliance &box, const VmRunSpec &spec,
                    const std::string &work);

}  // namespace sandbox::vm
