// What a journalled disk of the virtual appliance (ext4: the system partition, the data volume)
// must hold after a crash, and the check of one crash state against it.
//
// The update promises files there only from a point on: it reports the end of its staging stage
// ("C:100") after the staged archive, its list and the companions are synced on the volume, and
// after the recover patch on the system partition is written and the partition unmounted (the
// stage's start). From then on, every state a cut can leave must hold those files as the run
// left them; before it, anything may be there (the next run stages again). The point is found in
// the disk's block-write log through the sectors the disk had completed writing when the program
// opened the progress file to write that record (the guest's agent counts them): the log's
// entries up to that many sectors came before the record, and every state that keeps the
// entries up to the last flush among them is one a cut after the record can leave.
//
// A state is read as a mount would see it: the journal replayed (e2fsck -E journal_only), then
// the files read with debugfs; e2fsck -fn afterwards tells whether anything else needs repair.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "sandbox/blocklog/crash_states.h"
#include "sandbox/vm/ext2_state.h"
#include "sandbox/vm/vm_appliance.h"

namespace simulate {

// The progress record from which the journalled disks' files are promised.
inline constexpr char kPromiseRecord[] = "C:100";

struct FilePromise {
    std::string device;   // "/dev/orvavol1"
    std::string what;     // "staged files", "recover patch"
    std::vector<std::string> paths;    // "/OrvaUpgrade.tar.gz", ...
    sandbox::vm::FileContents final;   // as the run left them
    uint64_t offset = 0;  // of the filesystem in the disk's image (a partition of a whole disk)
    // The states whose log entries [0, from_entry) are all on the medium are promised; nullopt:
    // the record never came (or the disk never flushed before it), nothing is promised.
    std::optional<size_t> from_entry;
    size_t flushes = 0;       // the flushes of the log before the record
    size_t record_entry = 0;  // the log's entries [0, record_entry) came before the record
    bool Promised(const sandbox::blocklog::CrashState &state) const;
};

// "staged files after C:100 (from entry 812, flush 14)", or why nothing is promised.
std::string PromiseText(const FilePromise &p);

// The promise of one logged disk of `run`, or nullopt when the update promises nothing on it
// (the boot device's partitions have their own check). system_device: "/dev/md0" or
// "/dev/sda1"; a "/dev/sda1" lives in the disk "/dev/sda" at 1 MiB.
std::optional<FilePromise> PromiseOf(const sandbox::vm::VmRunResult &run,
                                     const sandbox::vm::VmRunDisk &disk,
                                     const sandbox::blocklog::BlockLog &log,
                                     const std::string &volume_device,
                                     const std::string &system_device, const std::string &work);

struct PromiseVerdict {
    std::string read;   // "whole", "torn", "unreadable"
    std::string torn;   // the files not as the run left them, comma-separated
    bool needs_repair = false;
};

// Reads the disk image of one state (replaying its journal in place) against the promise.
PromiseVerdict CheckPromisedFiles(const std::string &image, const FilePromise &p,
                                  const std::string &work);

}  // namespace simulate
