// Does a boot partition boot, and which system: boot images that really boot (the cloud kernel
// as "zImage" and a RAM disk "rd.gz" whose init prints a marker and powers the machine off), a
// machine started from a partition's own "zImage" and "rd.gz" as the boot loader would start
// it, and the verdict "old", "new" or "neither" by the marker it printed.
//
// And the same partition states read by the guest kernel's ext2 driver instead of the host's
// tools: many states as read-only disks of one machine, each mounted there and each file's
// SHA-256 printed (GuestReadStates).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/vm/ext2_state.h"
#include "sandbox/vm/machine.h"

namespace sandbox::vm {

// The line a bootable system's init prints: the marker, then the system's token.
inline constexpr char kBootMarker[] = "orva-boot-marker ";

// "zImage" (the kernel image) and "rd.gz" (a gzip-compressed newc archive: busybox-static and an
// /init that prints kBootMarker + token and powers off). token: letters, digits and ".-_+"
// only. Throws std::runtime_error when the kernel, busybox or gzip cannot be read or run.
std::map<std::string, std::string> BootableImages(const Kernel &kernel, const std::string &token);

// True when `image` starts like an x86 kernel image a boot loader takes (the setup header's
// "HdrS" signature): a patch meant to boot.
bool LooksLikeKernel(const std::string &image);

struct BootOutcome {
    bool booted = false;  // the init printed a marker
    std::string token;    // the marker's token
    std::string why;      // when it did not boot: what the machine did instead
    double seconds = 0;
};

// Boots machines from kernel and RAM disk contents; the same pair is booted once (a machine
// with no disk does the same with the same two files), so old and new sets cost one boot each.
class BootChecker {
  public:
    // work: a host directory for the two files and the console. limit: the longest a boot may
    // take before it counts as not booting.
    BootChecker(Kernel kernel, std::string work,
                std::chrono::milliseconds limit = std::chrono::seconds(90));
    // A missing file boots nothing (not started).
    BootOutcome Boot(const std::optional<std::string> &zimage, const std::optional<std::string> &rd);
    // The same for a partition image: its "/zImage" and "/rd.gz" as an unrepaired read finds them
    // (a boot loader does not repair the filesystem it reads).
    BootOutcome BootPartition(const std::string &image);
    size_t machines() const { return machines_; }  // machines started so far
    double seconds() const { return seconds_; }    // their time

  private:
    Kernel kernel_;
    std::string work_;
    std::chrono::milliseconds limit_;
    std::map<std::string, BootOutcome> seen_;  // by the digest of the pair
    size_t machines_ = 0;
    double seconds_ = 0;
    std::chrono::milliseconds slowest_first_output_{0};
};

// "old" or "new" when the outcome's token is the old or the new system's, else "neither".
std::string BootVerdict(const BootOutcome &outcome, const std::string &old_token,
                        const std::string &new_token);

// Lowercase hex SHA-256 of `data`.
std::string Sha256Hex(const std::string &data);

// One state as the guest read it: mounted read-only by the guest kernel, or not.
struct GuestRead {
    bool mounted = false;
    std::string error;                                   // why not
    std::map<std::string, std::string> sha256;  // "/name" -> digest; "?" when it cannot be read
};

// Reads every regular file of the root directory of each ext2 image ("/zImage" -> digest), every
// image a read-only disk of a machine (two dozen a machine: one machine for the usual count of
// states). Throws std::runtime_error when a machine cannot start or prints no result.
std::vector<GuestRead> GuestReadStates(const Kernel &kernel, const std::vector<std::string> &images,
                                       const std::string &work, size_t *machines = nullptr);

// What a machine booted from a partition's files printed: the token of the first marker line
// ("" when none; only letters, digits and ".-_+" are taken), and the first line saying the kernel
// panicked ("" when none).
struct BootConsole {
    std::string token;
    std::string panic;
};
BootConsole ReadBootConsole(const std::string &console);

// The reads of `count` states a guest printed on its console (GuestReadStates' script).
std::vector<GuestRead> ReadGuestConsole(const std::string &console, size_t count);

// Each file's digest ("?" for a file listed but not read).
std::map<std::string, std::string> Digests(const FileContents &files);

// Where a guest's read and the host's (the digests of ReadExt2Files of the root's files,
// Ext2RootFiles) disagree: "" when both list the same files with the same digests; else the
// names, each with both readings.
std::string CompareReads(const GuestRead &guest, const std::map<std::string, std::string> &host);

}  // namespace sandbox::vm
