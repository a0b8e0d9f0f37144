// Power cuts of the simulator at the system calls of a run (sandbox/syscall_cut.h), and
// what both kinds of cuts share: the run of each point (the cut, the views, the reboot, the
// update again) and the views of the data volume and of the system partition.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "lib/cksum/cksum.h"
#include "patch/patch_list.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/simulate/appliance_paths.h"
#include "sandbox/simulate/power_cut_view.h"
#include "sandbox/simulate/simulate.h"

namespace simulate {
namespace {

namespace fs = std::filesystem;

// Name of the checksum list among the files. Judge leaves it out of the file counts and checks it
// only at the end.
constexpr char kList[] = CKSUM_LIST_NAME;
// Runs of one point whose views a write after the cut spoiled, before the point fails.
constexpr int kCutAttempts = 3;

// The files of `dir` against what the clean run left (the list judged by whether it verifies).
std::string Judge(const fs::path &dir, const std::vector<FileState> &expected) {
    // Counts over the clean run's files, with the list left out. files is how many are expected,
    // present how many exist in dir, and whole how many of those have the clean run's size. For
    // example, three expected files with two present and one of the right size give "partial".
    size_t present = 0, whole = 0, files = 0;
    for (const FileState &f : expected) {
        if (f.name == kList) continue;
        ++files;
        std::error_code ec;
        const uint64_t size = fs::file_size(dir / f.name, ec);
        // A file that cannot be sized counts as neither present nor whole.
        if (ec) continue;
        ++present;
        if (size == f.size) ++whole;
    }
    // Verdicts are tried in order: nothing present, then any file missing or of another size
    // (whole never exceeds present), then no list, and only then the list's own check.
    if (present == 0) return "none";
    if (whole < files) return "partial";
    if (!fs::exists(dir / kList)) return "whole, no list";
    return patch::CheckList(dir.string()).verifies ? "whole, verifies" : "whole, does not verify";
}

}  // namespace

// Only `under` is set, to the tracer's quick command, so the run after the reboot goes traced at
// full speed with no cut armed.
RunHooks QuickHooks(sandbox::Appliance &a) {
    RunHooks quick;
    quick.under = sandbox::QuickCommand(a);
    return quick;
}

// The staged view counts only once staging is done, that is, when the stage text starts with
// "C:100:" or "R:". From then on only "whole, verifies" is sound. Before that, any staged verdict
// passes.
bool StagedSound(const PowerCutPoint &p) {
    const bool staging_done = p.stage.rfind("C:100:", 0) == 0 || p.stage.rfind("R:", 0) == 0;
    return !staging_done || p.staged == "whole, verifies";
}

// The devices a cut names and images: factory, boot, the given system partition and the data
// volume.
std::vector<std::string> CutDevices(const std::string &system_device) {
    return {kFactory, kBoot, system_device, kVolumeDevice};
}

// Fills p.staged and p.recover from the cut's images. Each image is extracted into its own
// directory under a temporary work dir and judged against the clean run. A failed extraction gives
// "unreadable" for the volume and "none" for the recovery dir. p.recover stays empty when the
// clean run had no recovery dir.
void ViewVolumes(PowerCutPoint &p, sandbox::Appliance &a, const Result &clean,
                 const std::string &system_device) {
    sandbox::HostTempDir work("orva-simulate-cut");
    const std::string volume = work.path() + "/volume";
    // ExtractImage yields an empty text on success, and only then are the files judged.
    p.staged = sandbox::ExtractImage(a.PowerCutImage(kVolumeDevice), work.path(), volume).empty()
                   ? Judge(volume, clean.staged)
                   : "unreadable";
    const std::string recover = work.path() + "/recover";
    p.recover = !clean.recover_present ? ""
                : sandbox::ExtractImage(a.PowerCutImage(system_device), work.path(), recover,
                                        kRecoverDir)
                        .empty()
                    ? Judge(recover, clean.recover.files)
                    : "none";
}

// For each point in order, runs the update on a fresh Simulation armed by `arm`. If the cut
// struck, it reads the factory and boot views and the volumes, reboots, and runs again with
// `rerun`. It then scores the point and reports it through `done`. The report receives the points
// and the total time.
void StrikeEach(PowerCutReport &report, std::vector<PowerCutPoint> points,
                const Options &options, const Snapshot &before, const Result &clean,
                const std::function<RunHooks(const PowerCutPoint &, Simulation &)> &arm,
                const std::function<RunHooks(sandbox::Appliance &)> &rerun,
                const std::function<void(const PowerCutPoint &, size_t, size_t)> &done) {
    // Checked before any run: without the image tools no view could be read, so the whole set
    // stops with a SetupError.
    if (std::string missing = sandbox::ImageToolsMissing(); !missing.empty()) {
        throw SetupError("--power-cuts needs " + missing +
                         " on the host, Debian package e2fsprogs (it reads the power-cut view of "
                         "a partition)");
    }
    const auto start = std::chrono::steady_clock::now();
    // Each point's Simulation gets these options with keep_dir cleared.
    Options o = options;
    o.keep_dir.clear();
    for (size_t i = 0; i < points.size(); ++i) {
        PowerCutPoint &p = points[i];
        const auto point_start = std::chrono::steady_clock::now();
        // A write that reached a device between the cut and its view (another run's sync(2),
        // the kernel's writeback) spoils the views: the point runs again on a fresh appliance.
        std::unique_ptr<Simulation> fresh;
        RunOutcome cut_run;
        // Tries at most kCutAttempts fresh Simulations: attempts 0, 1 and 2. It keeps the first
        // whose PowerCutDisturbed is empty; after the third, it keeps the last run even if
        // disturbed.
        for (int attempt = 0;; ++attempt) {
            fresh = std::make_unique<Simulation>(o);
            cut_run = fresh->RunOnce(arm(p, *fresh));
            if (fresh->appliance().PowerCutDisturbed().empty() || attempt == kCutAttempts - 1)
                break;
        }
        Simulation &sim = *fresh;
        sandbox::Appliance &a = sim.appliance();
        p.struck = a.PowerCutStruck();
        // The stage is the cut run's last progress line, trimmed, or "(none)" when it printed
        // none.
        p.stage = cut_run.progress.empty() ? "(none)" : Trim(cut_run.progress.back().text);
        // Only a struck cut has views and a re-run. A cut that never struck is disarmed, has no
        // views and can never be recoverable.
        if (p.struck) {
            p.views.push_back(
                View(kFactory, a.PowerCutImage(kFactory), before.factory, clean.after.factory));
            p.views.push_back(View(kBoot, a.PowerCutImage(kBoot), before.boot, clean.after.boot));
            // The views are read before Reboot, so they show what each device held at the cut.
            ViewVolumes(p, a, clean, sim.system_device());
            a.Reboot();
            p.rerun_status = sim.RunOnce(rerun(a)).exit_status;
        } else {
            a.DisarmPowerCut();
        }
        // Recoverable needs all of these: a struck cut, a re-run that exits 0, every partition
        // view sound, and a sound staged view.
        p.recoverable = p.struck && p.rerun_status == 0 &&
                        std::all_of(p.views.begin(), p.views.end(),
                                    [](const PartitionView &v) { return v.sound; }) &&
                        StagedSound(p);
        // In a rename window a partition may hold whole files of both sets.
        p.window_recovers = p.window && p.struck && p.rerun_status == 0 && StagedSound(p) &&
                            std::all_of(p.views.begin(), p.views.end(), [](const PartitionView &v) {
                                return v.holds != "torn" && v.holds != "unreadable";
                            });
        p.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - point_start).count();
        // done gets the point, its index and the count, for example (p, 0, 40) for the first of
        // forty points.
        if (done) done(p, i, points.size());
    }
    // Points move into the report only after every point has run.
    report.points = std::move(points);
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Makes a "before" and an "after" point for each listed call, in the calls' order. It marks rename
// windows over all of them, passes them to SelectPoints with the options' cut_points and
// cut_sample, and strikes what remains. Each cut is armed at its call, and the re-run after it
// uses QuickHooks.
PowerCutReport RunSyscallCuts(
    const Options &options, const Snapshot &before, const Result &clean,
    const std::vector<sandbox::CutPoint> &calls,
    const std::function<void(const PowerCutPoint &, size_t, size_t)> &done) {
    PowerCutReport report;
    report.calls = calls.size();
    std::set<std::string> programs;
    std::map<std::string, int> of;  // points of each signature
    for (const sandbox::CutPoint &c : calls) {
        programs.insert(c.program);
        // The key joins program, call and path with newlines, so `of` counts the calls that share
        // all three. For example, three "write" calls by one program on one path give of = 3 on
        // all six of their points.
        ++of[c.program + '\n' + c.call + '\n' + c.path];
    }
    report.programs = programs.size();
    report.coverage = "before and after each of the " + std::to_string(calls.size()) +
                      " system calls of the run (by " + std::to_string(programs.size()) +
                      " programs) that rename, unlink, sync or first write a file of the boot "
                      "device, the system partition or the data volume";
    std::vector<PowerCutPoint> points;
    for (const sandbox::CutPoint &c : calls) {
        for (const char *when : {"before", "after"}) {
            PowerCutPoint p;
            p.when = when;
            p.syscall = c.call;
            p.path = c.path;
            p.call.program = c.program;
            p.call.occurrence = c.occurrence;
            p.call.of = of[c.program + '\n' + c.call + '\n' + c.path];
            points.push_back(p);
        }
    }
    MarkRenameWindows(points);  // on every point: a window is known by its neighbours
    SelectPoints(report, points, options.cut_points, options.cut_sample);

    StrikeEach(
        report, std::move(points), options, before, clean,
        [](const PowerCutPoint &p, Simulation &sim) {
            sandbox::SyscallCut cut;
            cut.point = {p.call.program, p.syscall, p.path, p.call.occurrence};
            // With `after` true the call has returned before the cut; with it false, the call
            // never runs.
            cut.after = p.when == "after";
            cut.devices = CutDevices(sim.system_device());
            RunHooks arm;
            arm.under = sandbox::CutCommand(sim.appliance(), cut);
            return arm;
        },
        QuickHooks, done);
    return report;
}

}  // namespace simulate
