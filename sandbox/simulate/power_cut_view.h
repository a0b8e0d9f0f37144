// What the two kinds of power cuts share: what a power-cut image of a boot partition holds,
// judged against the partition before and after the clean run (power_cuts.cc), and the run of
// each point (syscall_cuts.cc).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sandbox/simulate/simulate.h"

namespace simulate {

PartitionView View(const std::string &device, const std::string &image,
                   const PartitionState &old_set, const PartitionState &new_set);

// Once the run recorded "C", 100 (or a later record), the staged files are whole and verify.
bool StagedSound(const PowerCutPoint &p);

// Runs each point on a fresh appliance built from `options` (no images kept): the update with
// the cut that `arm` sets up; where the cut struck, the views of the partitions and the volumes,
// a reboot and the update again under the hooks `rerun` gives; else the cut disarmed. Fills in
// each point's outcome, tells `done` of it, and puts the points and the time they took in
// `report`. Throws SetupError when the host lacks the tools that read a power-cut image.
void StrikeEach(PowerCutReport &report, std::vector<PowerCutPoint> points,
                const Options &options, const Snapshot &before, const Result &clean,
                const std::function<RunHooks(const PowerCutPoint &, Simulation &)> &arm,
                const std::function<RunHooks(sandbox::Appliance &)> &rerun,
                const std::function<void(const PowerCutPoint &, size_t, size_t)> &done);

// The runs of the points, their re-runs included, of either kind: under the cut tracer, whose
// sleeps end at once and whose timed waits wait for their descriptors alone
// (sandbox/syscall_cut.h), so that what a cut finds of the run's progress is a step the program
// recorded, the same on every run, and no pause of the program takes time.
RunHooks QuickHooks(sandbox::Appliance &a);

// Without trailing spaces and newlines.
std::string Trim(std::string s);

}  // namespace simulate
