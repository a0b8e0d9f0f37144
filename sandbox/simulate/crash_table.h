// The crash states of a virtual appliance's run (simulate --machine vm --crash-states): every
// disk of the run went through a block-write log; each state a power cut could leave on a disk
// (sandbox/blocklog/crash_states.h: at a flush or FUA write, a prefix of an epoch, an epoch
// with one write or one block dropped, a seeded sample of larger subsets) is rebuilt and, on the
// boot device's ext2 partitions, read on the host as the appliance would after the cut
// (sandbox/vm/ext2_state.h): e2fsck's verdict, the files the run changed read unrepaired and
// after a repair, the set classed old, new, mixed (each file old or new) or torn, or the
// partition unreadable. The system partition and the data volume (ext4, journalled) have their
// states counted, not checked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sandbox/vm/vm_appliance.h"

namespace simulate {

struct CrashStateVerdict {
    std::string device;
    std::string kind;   // "flush", "prefix", "dropped", "subset"
    std::string state;  // the state as the log gives it ("epoch 3 without entry 17 (...)")
    std::string read;   // unrepaired: "old", "new", "mixed", "torn", "unreadable"
    std::string repaired;
    bool needs_repair = false;  // e2fsck -fn would change something
    bool in_commit = false;     // the commit's second names (.orva-new., .orva-old.) are there
    std::string torn;           // the files neither old nor new, after repair
    // Why the state breaks what the boot set promises, "" when it does not: at a flush or FUA
    // write, torn, unreadable, or mixed outside the commit's renames; in any state, neither old
    // nor new after repair.
    std::string failure;
};

struct CrashTableRow {
    std::string device;
    std::string kind;
    bool checked = false;
    size_t total = 0, old_set = 0, new_set = 0, mixed = 0, torn = 0, unreadable = 0,
           needs_repair = 0;
};

struct CrashStateReport {
    size_t subsets = 0;
    uint64_t seed = 0;
    std::vector<CrashTableRow> rows;           // per disk and class, in order
    std::vector<CrashStateVerdict> verdicts;   // every checked state
    size_t states = 0;                         // every state of every disk
    double seconds = 0;                        // the checking
    bool Sound() const;                        // no verdict has a failure
};

// Checks the states of every logged disk of `run`. The boot partitions' file sets are the files
// of the partition before and after the run. Throws std::runtime_error when a log or an image
// cannot be read.
CrashStateReport CheckCrashStates(const sandbox::vm::VmRunResult &run, size_t subsets,
                                  uint64_t seed, const std::string &work);

std::string CrashStateText(const CrashStateReport &report);

}  // namespace simulate
