// System-call power cuts: the power goes just before, or just after, one system call of the
// program or of any process it starts, chosen among the calls that change or make durable the
// files of the named devices' filesystems (every rename, unlink, fsync, fdatasync, syncfs and
// sync, and the first write to each file). A tracer runs the command inside the run's PID
// namespace; the cut kills every process of the run, reaps them, and only then takes what each
// named device has received (its loop device's backing image, never a read through the device).
// The views are read as those of Appliance's other power cuts: PowerCutStruck,
// PowerCutDisturbed, PowerCutImage, then Reboot.
//
// Every traced run, with a cut or without, makes sleeps return at once (nanosleep and
// clock_nanosleep of every process), and a poll or ppoll on descriptors waits for them alone,
// without its timeout: the run's fixed pauses take no time, and what a process samples while it
// waits for another (the decompression's progress) does not depend on how fast that one ran;
// the program is unchanged. A traced run of an ASan build runs without its leak check (it
// cannot run under a tracer).
//
//   std::vector<sandbox::CutPoint> points;
//   RunResult clean = sandbox::TracedRun(box, argv, devices, &points);   // the matrix
//   for (const CutPoint &p : points)                                     // each on a fresh box
//       RunResult r = sandbox::CutRun(other_box, argv, {p, /*after=*/false, devices});
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace sandbox {

// A point where a system-call power cut can strike, known independently of process ids.
struct CutPoint {
    std::string program;  // the file the process runs, links resolved ("/usr/bin/cp")
    std::string call;     // "renameat2", "unlinkat", "fsync", "write" (its first write to a file)
    std::string path;     // the file ("old -> new" for a rename, "" for sync)
    int occurrence = 1;   // the n-th point with this program, call and path in the run
};

struct SyscallCut {
    CutPoint point;
    bool after = false;  // false: the call never runs; true: it has returned
    std::vector<std::string> devices = {"/dev/orvaboot1", "/dev/orvaboot2"};
};

// Runs argv traced, without a cut; fills `points` (may be null) with every point of the run on
// the devices' filesystems, in the order they were reached.
RunResult TracedRun(Appliance &box, const std::vector<std::string> &argv,
                    const std::vector<std::string> &devices, std::vector<CutPoint> *points,
                    std::chrono::milliseconds limit = std::chrono::seconds(120),
                    const std::string &cwd = "/");

// Runs argv traced only for its sleeps and timed waits: a run at full speed.
RunResult QuickRun(Appliance &box, const std::vector<std::string> &argv,
                   std::chrono::milliseconds limit = std::chrono::seconds(120),
                   const std::string &cwd = "/");

// Runs argv with the cut armed (any cut armed with ArmPowerCut is disarmed first). When the
// cut struck, the run's exit status is 137 and PowerCutStruck() is true.
RunResult CutRun(Appliance &box, const std::vector<std::string> &argv, const SyscallCut &cut,
                 std::chrono::milliseconds limit = std::chrono::seconds(120),
                 const std::string &cwd = "/");

// The same, for front ends that start their runs their own way: the tracer's command line, to
// put before the command. A run under ListCommand leaves its points for ListedPoints.
std::vector<std::string> ListCommand(Appliance &box, const std::vector<std::string> &devices);
std::vector<CutPoint> ListedPoints(const Appliance &box);  // throws when there is no list
std::vector<std::string> CutCommand(Appliance &box, const SyscallCut &cut);
std::vector<std::string> QuickCommand(Appliance &box);  // the runs of QuickRun

// "before renameat2 /tmp/bootmnt/.orva-new.zImage -> /tmp/bootmnt/zImage (mv) #1".
std::string CutName(const CutPoint &point, bool after);

}  // namespace sandbox
