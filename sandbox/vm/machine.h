// A virtual appliance: Debian's cloud kernel in QEMU, booted from a RAM disk the caller builds,
// with each disk a virtio block device whose serial is the name the guest gives its device node
// ("orvaboot2" becomes /dev/orvaboot2). A disk may go through QEMU's blklogwrites driver, which
// records every write, flush and FUA the guest sends it (sandbox/blocklog reads the record).
//
// The kernel and its modules are the package linux-image-cloud-amd64 unpacked (scripts/setup.sh
// fetches it with apt-get download and dpkg-deb -x, nothing installed on the build machine) in
// $ORVA_SANDBOX_KERNEL_DIR, else /var/cache/orva-sandbox/kernel. KVM when /dev/kvm can be
// opened, TCG otherwise.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/vm/initramfs.h"

namespace sandbox::vm {

inline constexpr char kKernelDirVariable[] = "ORVA_SANDBOX_KERNEL_DIR";
inline constexpr char kDefaultKernelDir[] = "/var/cache/orva-sandbox/kernel";
inline constexpr char kQemu[] = "/usr/bin/qemu-system-x86_64";
// The host's busybox-static, whole in every RAM disk the sandbox builds.
inline constexpr char kHostBusybox[] = "/bin/busybox";
// The line the guest's init prints last: "orva-vm-status N", N the exit status of its command.
inline constexpr char kStatusMarker[] = "orva-vm-status ";

struct Kernel {
    std::string image;    // .../boot/vmlinuz-<release>
    std::string modules;  // .../lib/modules/<release>
};

// The unpacked kernel package, or nullopt with *missing naming what is not there (and how to
// get it).
std::optional<Kernel> FindKernel(std::string *missing);
// "" when QEMU and the kernel are there, else what is missing: for tests that must say so.
std::string MissingForVm();

struct VmDisk {
    std::string serial;  // the guest's device name, "orvaboot2"
    std::string image;   // raw image the guest writes
    std::string log;     // non-empty: a zero-filled log image blklogwrites records into
};

struct VmResult {
    int status = -1;          // the exit status the init printed; -1 when it printed none
    bool timed_out = false;   // killed at the time limit
    bool silent = false;      // killed at VmBoot::silent_limit, its console still empty
    // With VmBoot::silent_limit: when the console's first byte came (0: none seen).
    std::chrono::milliseconds first_output{0};
    std::string console;      // the serial console: the kernel's messages and the command's output
    std::chrono::milliseconds elapsed{0};
};

// The RAM disk's base: busybox-static (every applet linked in /bin), the virtio and FUSE modules
// of the kernel and an /init that mounts /proc, /sys, /dev and /tmp, loads the modules, makes
// each disk's node by its serial (and its partitions' by the serial and the number: "sda1"),
// runs `script` (sh) and prints kStatusMarker with its status before it powers the machine
// off. Callers add their files.
Initramfs BaseInitramfs(const Kernel &kernel, const std::string &script);

// Boots the kernel with the archive and the disks, waits for the guest to power off (at most
// limit), and returns what it printed. work: a directory for the archive and the console.
// Throws std::runtime_error when QEMU cannot be started.
VmResult RunVm(const Kernel &kernel, const Initramfs &initramfs, const std::vector<VmDisk> &disks,
               std::chrono::milliseconds limit, const std::string &work);

// A machine started from files as a boot loader would start it: any kernel image and RAM disk
// (a boot partition's "zImage" and "rd.gz"), with the kernel's command line.
struct VmBoot {
    std::string kernel;  // host path of the kernel image
    std::string initrd;  // host path of the RAM disk (compressed or not)
    std::string append = "console=ttyS0 quiet panic=-1";
    // Nonzero: the machine is stopped when its console is still empty after this long (a kernel
    // that does not unpack halts without a word; one that does prints at once without "quiet").
    std::chrono::milliseconds silent_limit{0};
    bool read_only_disks = false;  // the disks are opened read-only (the guest only reads them)
};
VmResult RunVm(const VmBoot &boot, const std::vector<VmDisk> &disks, std::chrono::milliseconds limit,
               const std::string &work);

}  // namespace sandbox::vm
