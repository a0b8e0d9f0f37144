// The crash states of a virtual appliance's run (simulate --machine vm --crash-states): every
// disk of the run went through a block-write log; each state a power cut could leave on a disk
// (sandbox/blocklog/crash_states.h: at a flush or FUA write, a prefix of an epoch, an epoch
// with one write or one block dropped, a seeded sample of larger subsets) is rebuilt and, on the
// boot device's ext2 partitions, read on the host as the appliance would after the cut
// (sandbox/vm/ext2_state.h): e2fsck's verdict, the files the run changed read unrepaired and
// after a repair, the set classed old, new, mixed (each file old or new) or torn, or the
// partition unreadable. On the system partition and the data volume (ext4, journalled) the
// states a cut after the progress record "C:100" can leave must hold the recover patch and the
// staged files as the run left them, read after the journal's replay (promised_files.h); the
// states before it are counted, not read (nothing is promised there yet). A disk on which the
// update promises nothing has its states counted and says so.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sandbox/vm/vm_appliance.h"

namespace simulate {

struct CrashStateVerdict {
    std::string device;
    std::string promise;  // "" for a boot set; "staged files", "recover patch"
    std::string kind;   // "flush", "prefix", "dropped", "subset"
    std::string state;  // the state as the log gives it ("epoch 3 without entry 17 (...)")
    // unrepaired: "old", "new", "mixed", "torn", "unreadable"; promised files (after the
    // journal's replay): "whole", "torn", "unreadable"
    std::string read;
    std::string repaired;       // the boot set after e2fsck -fy ("" for promised files)
    bool needs_repair = false;  // e2fsck -fn would change something
    std::vector<std::string> repairs;  // boot set states: what, by kind (vm::FsckRepairKinds)
    bool in_commit = false;     // the commit's second names (.orva-new., .orva-old.) are there
    std::string torn;           // the files neither old nor new after repair, or not whole
    // Boot set states at a flush or FUA write: read by the guest too.
    bool guest_read = false;
    std::string guest;  // "" when the guest's read agrees with the host's, else how not
    // Why the state breaks what the boot set promises, "" when it does not: at a flush or FUA
    // write, torn, unreadable, or mixed outside the commit's renames; in any state, neither old
    // nor new after repair; read otherwise by the guest kernel. For promised files: torn or
    // unreadable.
    std::string failure;
};

struct CrashTableRow {
    std::string device;
    std::string kind;
    bool checked = false;
    // What the states are checked for: "boot set", "staged files", "recover patch"; "" when
    // nothing is promised on the disk (counted only).
    std::string promise;
    size_t total = 0, old_set = 0, new_set = 0, mixed = 0, torn = 0, unreadable = 0,
           needs_repair = 0;
    size_t whole = 0;           // promised files: as the run left them
    size_t before_promise = 0;  // promised files: before C:100, not read
};

struct CrashStateReport {
    size_t subsets = 0;
    uint64_t seed = 0;
    std::vector<CrashTableRow> rows;           // per disk and class, in order
    std::vector<CrashStateVerdict> verdicts;   // every checked state
    std::vector<std::string> promises;         // per journalled disk: from where, what
    size_t states = 0;                         // every state of every disk
    // The boot partitions' flush states read by the guest kernel: how many, in how many
    // machines, how many otherwise than on the host.
    size_t guest_states = 0, guest_machines = 0, guest_differ = 0;
    double seconds = 0;                        // the checking
    bool Sound() const;                        // no verdict has a failure
};

// Checks the states of every logged disk of `run`. The boot partitions' file sets are the files
// of the partition before and after the run. Every flush state of the boot partitions that the
// host can read is also mounted read-only by guest_kernel's ext2 driver in a machine
// (sandbox/vm/boot_check.h, GuestReadStates) and its root files' digests compared with the
// host's unrepaired read. Throws std::runtime_error when a log or an image cannot be read or
// the guest's machine cannot run.
// system_device: the run's system partition ("/dev/md0", "/dev/sda1").
CrashStateReport CheckCrashStates(const sandbox::vm::VmRunResult &run, size_t subsets,
                                  uint64_t seed, const std::string &system_device,
                                  const sandbox::vm::Kernel &guest_kernel, const std::string &work);

std::string CrashStateText(const CrashStateReport &report);

}  // namespace simulate
