// The patch simulator: any patch directory of the host through a full update on a simulated
// appliance, run the way the appliance's update machinery runs it.
//
// A Simulation builds an appliance the patch can be installed on (the installed system's
// version record and model settings given or derived from the patch, boot device with old
// images and their list, system partition, data volume), copies the whole patch tree to
// /volume1/upd@te and runs the patch's own "updater -v /volume1" from /volume1. The pieces are
// separate so that a caller can run the update more than once on one appliance (for example
// with a kill point armed through RunHooks, then again after a simulated reboot):
//
//   simulate::Simulation sim(options);          // throws SetupError
//   simulate::Snapshot before = sim.Capture();
//   simulate::RunOutcome run = sim.RunOnce();
//   simulate::Result result = sim.Finish(before, run);
//   std::cout << simulate::ReportText(result, options);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "sandbox/syscall_cut.h"
#include "sandbox/vm/vm_appliance.h"

namespace simulate {

// Exit statuses of the simulator's own failures (the run's own status passes through).
constexpr int kExitTimeLimit = 124;
constexpr int kExitSetup = 125;

// The appliance cannot be built or the patch cannot be run (not root, a missing kernel
// feature or host tool, an unusable patch directory or option file).
class SetupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string patch_dir;       // host directory
    std::string system_version;  // host file: the installed "/etc.defaults/VERSION"; "" derives
    std::string orvainfo;        // host file: "/etc.defaults/orvainfo.conf"; "" derives
    std::string system;          // "raid", "disk", or "" (from supportraid)
    unsigned volume_mib = 0;     // 0: from the patch's sizes
    std::vector<std::string> updater_args;  // before "-v /volume1"
    std::chrono::seconds timeout{300};
    int syslog_priority = 7;  // report messages up to this priority
    std::string keep_dir;     // host directory for the partition images and logs; "" keeps none
    bool power_cuts = false;  // also run the update once per power-cut point (see RunPowerCuts)
    // With power_cuts: the points are the system calls of the run (see RunSyscallCuts).
    bool syscall_cuts = false;
    std::string json_path;    // host file for the JSON report; "" writes none
    std::string junit_path;   // host file for the JUnit XML report; "" writes none
    // The root of the appliance: false, what an appliance holds (a static busybox userland,
    // the stand-ins, the patch, no shared object: sandbox::Options::appliance_root); true, an
    // overlay of this machine's root. Power cuts and a disk system run on the host's root
    // (their tracers and the partition tool are host programs), after the patch's program is
    // checked to need no shared object.
    bool host_root = false;
    // The program's clock a hundred times as fast (libfaketime preloaded; only a dynamic
    // program on the host's root can take it): for tests of the program's own build.
    bool fast_clock = false;
    // Stop before the run when the pre-flight (what `orva-patch info` finds) finds anything;
    // with syscall_cuts, a cut in a rename window (see PowerCutPoint::window) fails the run too.
    bool strict = false;
    // With power_cuts: only the points whose JUnit case name (CaseName) contains this text,
    // e.g. " -> /tmp/bootmnt/" for the renames into the boot partition; "" runs every point.
    std::string cut_points;
    // With power_cuts: of the points kept, the first and then every Nth (N > 1), for a quick
    // run of a large table; 0 or 1 keeps them all.
    size_t cut_sample = 0;
    // Where the update runs: "namespace" (the sandbox on the host's kernel) or "vm" (the same
    // appliance in a virtual machine on Debian's cloud kernel, see sandbox/vm/vm_appliance.h).
    std::string machine = "namespace";
    // With machine "vm": every disk through a block-write log, and each crash state of each
    // disk checked after the run (see sandbox/simulate/crash_table.h).
    bool crash_states = false;
    size_t crash_subsets = 8;  // sampled larger subsets per epoch
    uint64_t crash_seed = 1;
};

// One progress record as the watcher read it.
struct ProgressRecord {
    double seconds = 0;  // since the start of the run
    std::string text;    // the file's content, e.g. "P:60:      "
    char stage = '?';
    int value = 0;
};

struct FileState {
    std::string name;  // relative to the partition root
    uint64_t size = 0;
    uint32_t crc = 0;  // as cksum prints it
};

struct PartitionState {
    std::string device;
    std::vector<FileState> files;
    bool has_list = false;
    bool verifies = false;
    std::vector<std::string> problems;  // "name: why"
};

struct Snapshot {
    PartitionState factory;  // /dev/orvaboot1
    PartitionState boot;     // /dev/orvaboot2
};

struct StderrLine {
    std::string text;
    std::string expected;  // why this line is expected; "" when it is not
};

// What one program the update started wrote to its standard error (calls that wrote nothing
// are left out). The program's standard error is copied, not taken: it still goes where the
// updater sent it (often /dev/null).
struct ChildStderr {
    std::string program;            // the path the updater ran, e.g. "/usr/bin/xz"
    std::vector<std::string> argv;  // argv[0] is the program
    int exit_status = -1;
    std::string text;
};

// Everything one run of the updater left behind.
struct RunOutcome {
    std::vector<std::string> command;
    int exit_status = 0;  // the program's, or 124 / 128 + signal
    bool timed_out = false;
    int signal = 0;
    double seconds = 0;
    std::vector<ProgressRecord> progress;
    std::string out, err;
    std::optional<std::string> update_log, message, reason;
    std::vector<sandbox::SyslogEntry> syslog;  // this run's messages
    // The started programs' standard error, in the order they were started (empty when the
    // run was not watched, see Simulation::WatchChildren).
    std::vector<ChildStderr> children;
    bool children_watched = false;
};

struct Change {
    std::string name;
    std::string change;  // "changed", "new", "removed", "unchanged"
};

// A file of the patch that fails the verification the program runs on the boot partition
// (the images are copied there with the patch's list): what the list says and what the file is.
struct VerifyMismatch {
    std::string name;
    std::string listed_crc, listed_size;  // from the patch's checksum.orva
    std::string file_crc, file_size;      // of the patch's file; "" when it is missing
    std::string why;                      // the list check's own words
};

struct Stage {
    char letter = '?';
    double start = 0, end = 0;
};

struct Result {
    std::string patch_dir;
    bool appliance_root = false;  // the run saw an appliance's root, not the host's
    // What the patch's program needs that an appliance lacks: its program interpreter and
    // shared objects (empty for a static program).
    std::vector<std::string> program_needs;
    std::string machine = "namespace";  // Options::machine
    std::string machine_text;           // for "vm": the kernel, the accelerator, the machine's time
    // The pre-flight check of the patch's own checksum list (as "orva-patch verify" does it):
    // whether it verifies and, when not, every problem ("name: why").
    bool preflight_verifies = false;
    std::vector<std::string> preflight_problems;
    // The rest of the pre-flight, what `orva-patch info` finds: what the program would refuse
    // (its own gates against the installed system) and every warning.
    std::vector<std::string> preflight_refusals;
    std::vector<std::string> preflight_warnings;
    // Where the installed system came from, and whether the model and version gates were
    // exercised by it.
    std::string installed_system;
    std::string system_device;
    RunOutcome run;
    std::string meaning;  // of the exit status
    std::vector<StderrLine> stderr_lines;
    Snapshot before, after;
    std::vector<Change> factory_changes, boot_changes;
    std::vector<FileState> staged;   // on /volume1, the patch directory left out
    PartitionState recover;          // /.orva/patch on the system partition
    bool recover_present = false;
    std::vector<Stage> stages;
    std::vector<std::string> failed_verifications;  // the program's own messages
    // With failed verifications: the patch's files that cannot verify, with both checksums.
    std::vector<VerifyMismatch> verify_mismatches;
};

// What a caller may do around one run (the hook for kill points and the like).
struct RunHooks {
    std::function<void(sandbox::Appliance &)> before_run;
    // Non-empty: the updater runs under this command (a tracer), which ends with the updater.
    std::vector<std::string> under;
};

class Simulation {
  public:
    explicit Simulation(const Options &options);  // throws SetupError
    ~Simulation();
    Simulation(const Simulation &) = delete;
    Simulation &operator=(const Simulation &) = delete;

    sandbox::Appliance &appliance();
    const std::string &system_device() const;
    // Whether the runs see an appliance's root (else the host's: see Options::host_root).
    bool appliance_root() const;
    // The boot device's contents and whether each partition verifies against its own list.
    Snapshot Capture();
    // One run of the patch's updater, its progress records watched as they are written.
    RunOutcome RunOnce(const RunHooks &hooks = {});
    // The run with the appliance's state around it: changes, staged files, recover patch.
    Result Finish(const Snapshot &before, RunOutcome run);
    // Copies the partition images and the run's logs to options.keep_dir (if set).
    void Keep(const Result &result);
    // From now on, the programs the updater starts (those of kWatchedPrograms) have their
    // standard error copied for the report: each is replaced by a small shell wrapper that runs
    // the original and copies what it writes to its standard error. Not for runs under a
    // tracer (the trace would see the wrappers instead of the programs).
    void WatchChildren();
    // The virtual machine's run (Options::machine "vm"), once RunOnce has run it; else null.
    const sandbox::vm::VmRunResult *vm_result() const;

  private:
    void RunInVm(RunOutcome *out, const RunHooks &hooks);
    struct State;
    std::unique_ptr<State> s_;
};

// ---- Power cuts: the update run once per step boundary, with a power cut there.

// One call of a child program in a clean run.
struct ChildCall {
    std::string program;             // the file run, its path inside the appliance resolved
    std::vector<std::string> argv;   // as the trace saw it
    int occurrence = 0;              // this is the n-th run of the file in the run (all callers)
    int of = 0;                      // runs of the file in the run
    bool boot_copy = false;          // cp onto a boot partition (at its mount point)
    bool can_cut = true;             // false for the shells and the tools the cut itself uses
};

// The child program calls of a run under TraceHooks(), in order. Throws SetupError.
RunHooks TraceHooks();
std::vector<ChildCall> TracedCalls(sandbox::Appliance &a);
// The same from the text of the trace; `resolve` maps the paths run to the files they name.
std::vector<ChildCall> ChildCallsOfTrace(
    const std::string &trace,
    const std::function<std::map<std::string, std::string>(const std::set<std::string> &)>
        &resolve);

// What one boot partition held on its medium at the cut, after the check a boot runs.
struct PartitionView {
    std::string device;
    // "old" or "new" (every file of that set, whole; the list is judged by whether it verifies),
    // "old=new" (the run changes nothing there), "mixed" (whole files of both sets), "torn" (a
    // file of neither), "unreadable"
    std::string holds;
    std::vector<std::string> torn;   // files that are neither old nor new
    std::vector<std::string> extra;  // files of neither set (unfinished temporaries)
    std::vector<std::string> fresh;  // "mixed": the files that hold the new set's content
    bool list_expected = false;      // the old or the new set has a checksum list
    bool has_list = false, verifies = false;
    bool sound = false;  // one whole set, and its list verifies when it should have one
};

struct PowerCutPoint {
    std::string when;  // "before", "halfway"; "after" for a system call
    ChildCall call;
    // A system-call cut: the call and its path ("old -> new" for a rename); "" for a program's.
    std::string syscall, path;
    bool struck = false;
    std::string stage;  // the last progress record before the cut
    std::vector<PartitionView> views;
    int rerun_status = -1;
    bool recoverable = false;  // struck, every partition sound, and the re-run exited 0
    // A system-call cut between two renames into one directory (the commit of one file set,
    // one rename per file): a partition may hold whole files of both sets there, which no
    // order of renames avoids. Such a point is its own class: it passes (unless --strict) when
    // it struck, no file is torn, the staged files are sound and the re-run exited 0.
    bool window = false;
    bool window_recovers = false;
    double seconds = 0;  // the point's cut run, views, reboot and re-run
    // In the power-cut view: the files the clean run staged on the data volume, and the copy of
    // the patch on the system partition ("whole, verifies", "whole, does not verify",
    // "partial", "none"; "" when not looked at). Staged files must be whole and verify once the
    // run recorded "C", 100.
    std::string staged, recover;
};

struct PowerCutReport {
    size_t calls = 0;     // child program calls of the clean run
    size_t programs = 0;  // distinct programs among them
    size_t boot_copies = 0;
    std::string coverage;  // which calls carry a point
    std::vector<PowerCutPoint> points;
    double seconds = 0;
    bool AllRecoverable() const;
    // Every point recoverable, or (unless strict) a rename window that the re-run recovered.
    bool Passes(bool strict) const;
    size_t WindowPoints() const;  // points in a rename window
};

// Marks the system-call points in a rename window: after each rename that the next point
// continues (a rename into the same directory), before each rename that continues the one
// before.
void MarkRenameWindows(std::vector<PowerCutPoint> &points);
// Keeps the points whose case name contains `text` (all for ""), then of those the first and
// every `sample`th (all for 0 or 1), and says so in the coverage.
void SelectPoints(PowerCutReport &report, std::vector<PowerCutPoint> &points,
                  const std::string &text, size_t sample);
// The point's class in the table, the JSON and the JUnit file: "ok", "rename window",
// "NOT RECOVERABLE" or "CUT NOT REACHED".
std::string PointClass(const PowerCutPoint &point);
// The JUnit case of a point: unique and stable in a run and from run to run (program, system
// call, path, occurrence, before or after for a system-call cut).
std::string CaseName(const PowerCutPoint &point);

// Runs one fresh appliance per point: the cut, the reboot, the same patch again. `before` holds
// the partitions before the clean run, `clean` is its result; `done` is told of each point.
PowerCutReport RunPowerCuts(const Options &options, const Snapshot &before,
                            const Result &clean, const std::vector<ChildCall> &calls,
                            const std::function<void(const PowerCutPoint &, size_t index,
                                                     size_t total)> &done = {});
// The same at every system call of the clean run that changes or syncs the files of the boot
// device, the system partition or the data volume (see sandbox/syscall_cut.h): before
// and after each. The clean run ran under sandbox::ListCommand; `clean` is its result.
PowerCutReport RunSyscallCuts(const Options &options, const Snapshot &before, const Result &clean,
                              const std::vector<sandbox::CutPoint> &points,
                              const std::function<void(const PowerCutPoint &, size_t index,
                                                       size_t total)> &done = {});
// The devices a power cut of the simulator images: the boot device, the system partition, the
// data volume.
std::vector<std::string> CutDevices(const std::string &system_device);
// Fills p.staged and p.recover from the cut's images.
void ViewVolumes(PowerCutPoint &p, sandbox::Appliance &a, const Result &clean,
                 const std::string &system_device);
std::string PointName(const PowerCutPoint &point);  // "before cp 3/9", "halfway cp 3/9"
// The call's arguments as the report gives them: the program named by its file, as `program`
// names it (links resolved: "/usr/bin/cp", however the caller spelled it).
std::vector<std::string> ReportedArgv(const ChildCall &call);
std::string PowerCutText(const PowerCutReport &report);
// The meaning of an exit status of the default run, by the stage letter of the last record.
std::string ExitMeaning(int status, char stage);

// The programs WatchChildren wraps: the appliance's tools that the update starts (the shell
// itself excepted, the wrappers are shell scripts).
extern const char *const kWatchedPrograms[];

// What a program (a host file) needs to start beyond the kernel: its ELF program interpreter
// and the shared objects it names, in that order; empty for a static program or a script.
// Throws SetupError when the file is neither a script nor a 64-bit ELF program.
std::vector<std::string> ProgramNeeds(const std::string &path);
// "the program cannot start: it needs ..." with a hint, for the report; "" when it needs nothing.
std::string CannotStartText(const std::vector<std::string> &needs);

// The pre-flight check: what `orva-patch info` finds in the patch directory (its checksum list,
// refusals against the installed system of `options`, warnings).
void Preflight(const Options &options, Result *result);
// The files of patch_dir that do not verify against its checksum list, each with the CRC and
// size the list gives and those of the file.
std::vector<VerifyMismatch> VerifyMismatches(const std::string &patch_dir);

// The options with the installed system resolved: DIR.system/ beside the patch when neither
// --system-version nor --orvainfo is given and it holds both files; `said` gets the report line.
Options WithInstalledSystem(const Options &options, std::string *said);

// Exit status of --strict when the pre-flight found something: the update was not run.
constexpr int kExitPreflight = 121;

std::string ReportText(const Result &result, const Options &options);
struct CrashStateReport;  // crash_table.h
struct BootStateReport;   // boot_states.h
std::string ReportJson(const Result &result, const Options &options,
                       const PowerCutReport *cuts = nullptr,
                       const CrashStateReport *crash = nullptr,
                       const BootStateReport *boot = nullptr);

// Exit status when the patch's program needs shared objects an appliance lacks (as the shell
// reports a program it cannot execute).
constexpr int kExitCannotStart = 127;

// Exit status of --power-cuts when the clean run succeeded but a point is not recoverable (apart
// from the program's own statuses, which a failed clean run passes through).
constexpr int kExitPowerCut = 123;

// The whole job: builds, runs, prints the report (and writes --json, --junit). Returns the exit
// status.
int Simulate(const Options &options);

// ---- Reports for continuous integration.

// Text as XML character data or an attribute value: markup characters escaped, characters XML
// cannot hold (control characters, bytes that are not UTF-8) replaced by U+FFFD.
std::string XmlEscape(const std::string &text);

struct TestCase {
    std::string name;
    double seconds = 0;
    std::string failure;  // "" when the case passed: the failure's one-line message
    std::string output;   // the report, as <system-out>
};

// A JUnit XML document of one test suite; its time is `seconds` when given, else the cases' sum.
std::string JUnitXml(const std::string &suite, const std::vector<TestCase> &cases,
                     std::optional<double> seconds = std::nullopt);

// Writes a report file; false (after a message on standard error) when it cannot.
bool WriteReport(const std::string &path, const std::string &text);

}  // namespace simulate
