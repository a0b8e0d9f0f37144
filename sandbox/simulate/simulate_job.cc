// The whole job behind `orva-sandbox simulate`: the pre-flight check of the patch, the clean
// run and its report, the power cuts when asked for, and the JSON and JUnit files.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/cksum/cksum.h"
#include "patch/patch_info.h"
#include "patch/patch_list.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/simulate/appliance_paths.h"
#include "sandbox/simulate/boot_states.h"
#include "sandbox/simulate/crash_table.h"
#include "sandbox/simulate/simulate.h"

namespace simulate {

// Copies the options and resolves where the installed system comes from. A system beside the patch
// is looked for only when neither --system-version nor --orvainfo is given. When it is found, both
// paths are taken from it. When it is not, both stay empty so the appliance derives them from the
// patch. When either option is given, `said` names each file separately, e.g. only
// --system-version /x gives "--system-version /x, orvainfo.conf derived from the patch".
Options WithInstalledSystem(const Options &options, std::string *said) {
    Options o = options;
    if (o.system_version.empty() && o.orvainfo.empty()) {
        if (auto beside = patch::SystemBeside(o.patch_dir)) {
            o.system_version = beside->version_path;
            o.orvainfo = beside->orvainfo_path;
            *said = beside->label + " beside the patch (its VERSION and orvainfo.conf)";
            return o;
        }
        *said = "derived from the patch (its model, one build earlier): the model and version "
                "gates were not exercised";
        return o;
    }
    *said = (o.system_version.empty() ? std::string("VERSION derived from the patch")
                                      : "--system-version " + o.system_version) +
            ", " +
            (o.orvainfo.empty() ? std::string("orvainfo.conf derived from the patch")
                                : "--orvainfo " + o.orvainfo);
    return o;
}

// Fills only the four pre-flight fields of `result` and leaves the rest as they were. With both
// files given, patch::Inspect gets one installed system to gate against. Otherwise it gets none,
// and only the list and the patch itself are examined.
void Preflight(const Options &options, Result *result) {
    std::vector<patch::InstalledSystem> systems;
    // The gates need both files; a half-given system is checked in the run only.
    if (!options.system_version.empty() && !options.orvainfo.empty()) {
        systems.push_back({"the installed system", options.system_version, options.orvainfo, ""});
    }
    patch::Info info = patch::Inspect(options.patch_dir, systems);
    result->preflight_verifies = info.list_verifies;
    result->preflight_problems = info.list_problems;
    result->preflight_refusals = info.refusals;
    result->preflight_warnings = info.warnings;
}

// Pairs each problem patch::CheckList reports with the CRC and size the checksum list gives for
// that name, then with the file's own values. A list that cannot be opened yields no entries, so
// every problem is skipped.
std::vector<VerifyMismatch> VerifyMismatches(const std::string &patch_dir) {
    const patch::ListCheck check = patch::CheckList(patch_dir);
    // The list's own words for each entry: "CRC SIZE NAME KEY SUM".
    std::map<std::string, std::pair<std::string, std::string>> listed;
    std::ifstream list(patch_dir + "/" + CKSUM_LIST_NAME);
    for (std::string line; std::getline(list, line);) {
        std::istringstream words(line);
        std::string crc, size, name;
        // A line is skipped when it starts with '#' or has fewer than three words. For a name
        // listed twice, the later line's CRC and size win, since the map entry is overwritten.
        if (line.rfind('#', 0) != 0 && words >> crc >> size >> name) listed[name] = {crc, size};
    }
    std::vector<VerifyMismatch> out;
    for (const patch::ListProblem &p : check.problems) {
        const auto entry = listed.find(p.name);
        if (entry == listed.end()) continue;  // a line or the list itself, not a file
        VerifyMismatch m{p.name, entry->second.first, entry->second.second, "", "", p.why};
        std::error_code ec;
        const std::string path = patch_dir + "/" + p.name;
        // The error_code form keeps a filesystem error from throwing. A missing or non-regular
        // file leaves file_crc and file_size empty.
        if (std::filesystem::is_regular_file(path, ec)) {
            const std::string data = sandbox::HostFileText(path);
            // Decimal text like the list's own CRC column, so the report can set the two side by
            // side.
            m.file_crc = std::to_string(patch::PosixCrc(data));
            m.file_size = std::to_string(data.size());
        }
        out.push_back(m);
    }
    return out;
}

namespace {

// The <system-out> text of one point's JUnit case. A partition's "new" files and its list verdict
// are shown only for a mixed partition. The re-run status prints as "-" when the cut did not
// strike, because rerun_status then keeps its -1.
std::string PointText(const PowerCutPoint &p) {
    std::string t = PointName(p) + "\n  command:";
    for (const auto &a : p.call.argv) t += " " + a;
    t += "\n  struck: " + std::string(p.struck ? "yes" : "no") + "\n  last progress record: \"" +
         p.stage + "\"\n";
    for (const PartitionView &v : p.views) {
        t += "  " + v.device + ": holds " + v.holds + (v.sound ? ", sound" : ", NOT sound") + "\n";
        for (const auto &n : v.torn) t += "    torn: " + n + "\n";
        for (const auto &n : v.fresh) t += "    new: " + n + "\n";
        if (!v.fresh.empty() && v.has_list)
            t +=
                std::string("    its list ") + (v.verifies ? "verifies" : "does not verify") + "\n";
    }
    t += "  re-run exit status: " + (p.struck ? std::to_string(p.rerun_status) : "-") + "\n";
    t += "  result: " + PointClass(p) + "\n";
    if (p.window)
        t += "  in a rename window: between two renames of one file set, the partition may "
             "hold whole files of both sets\n";
    return t;
}

}  // namespace

// Order of the job: resolve the installed system, build the appliance, check the program can
// start, run the pre-flight, capture the partitions, do the clean run, then the optional power
// cuts, crash states and boot check, then the reports and the kept images. Any exception ends with
// kExitSetup.
int Simulate(const Options &given) {
    const auto start = std::chrono::steady_clock::now();
    try {
        std::string installed;
        const Options options = WithInstalledSystem(given, &installed);
        Simulation sim(options);
        // On the host's root a dynamic program would start: what an appliance would do to it
        // is known from its headers.
        if (!options.host_root && !sim.appliance_root()) {
            const std::string why = CannotStartText(ProgramNeeds(options.patch_dir + "/updater"));
            if (!why.empty()) {
                std::cout << "== " << options.patch_dir << "/updater: " << why << "\n"
                          << std::flush;
                return kExitCannotStart;
            }
        }
        // The pre-flight is `orva-patch info`: every finding before the run.
        Result preflight;
        Preflight(options, &preflight);
        std::cerr << "orva-sandbox: installed system: " << installed << "\n";
        if (!preflight.preflight_verifies) {
            std::cerr << "orva-sandbox: warning: " << options.patch_dir
                      << " does not verify against its checksum.orva (the check orva-patch "
                         "verify makes)\n";
            for (const auto &p : preflight.preflight_problems) {
                std::cerr << "orva-sandbox: warning:   BAD " << p << "\n";
            }
        }
        for (const auto &r : preflight.preflight_refusals) {
            std::cerr << "orva-sandbox: refused: " << r << "\n";
        }
        for (const auto &w : preflight.preflight_warnings) {
            std::cerr << "orva-sandbox: warning: " << w << "\n";
        }
        // Any refusal, any warning or a failing list counts. Under --strict the job ends with 121
        // without running; otherwise it only says so.
        const bool findings = !preflight.preflight_refusals.empty() ||
                              !preflight.preflight_warnings.empty() ||
                              !preflight.preflight_verifies;
        if (options.strict && findings) {
            std::cerr << "orva-sandbox: --strict: the pre-flight found the above; the update is "
                         "not run\n";
            return kExitPreflight;
        }
        if (findings) std::cerr << "orva-sandbox: the update is run anyway\n";
        // This snapshot also serves the power cuts as the partitions before the clean run.
        Snapshot before = sim.Capture();
        // With power cuts the clean run is traced, to find the points; the tracer must see the
        // programs themselves, not the wrappers that keep their standard error.
        RunHooks clean_hooks;
        // Only one of the three setups applies, and syscall_cuts is checked first. Children are
        // watched only when no tracer runs, because a tracer would otherwise see the wrappers.
        // With syscall_cuts but not power_cuts, the run is still listed but no cuts follow.
        if (options.syscall_cuts) {
            clean_hooks.under =
                sandbox::ListCommand(sim.appliance(), CutDevices(sim.system_device()));
        } else if (options.power_cuts) {
            clean_hooks = TraceHooks();
        } else {
            sim.WatchChildren();
        }
        RunOutcome run = sim.RunOnce(clean_hooks);
        std::vector<ChildCall> calls;
        std::vector<sandbox::CutPoint> syscalls;
        // The points or calls are read back from the appliance after the run, from what its tracer
        // left there.
        if (options.syscall_cuts) {
            syscalls = sandbox::ListedPoints(sim.appliance());
        } else if (options.power_cuts) {
            calls = TracedCalls(sim.appliance());
        }
        Result result = sim.Finish(before, std::move(run));
        result.preflight_verifies = preflight.preflight_verifies;
        result.preflight_problems = preflight.preflight_problems;
        result.preflight_refusals = preflight.preflight_refusals;
        result.preflight_warnings = preflight.preflight_warnings;
        result.installed_system = installed;
        const std::string report = ReportText(result, options);
        std::cout << report << std::flush;
        std::optional<PowerCutReport> cuts;
        // The run's own status passes through. The later checks can only set kExitPowerCut, and
        // power cuts run only after a clean run that exited 0.
        int status = result.run.exit_status;
        if (options.power_cuts && status != 0) {
            std::cout << "-- power cuts: not run, the update itself failed\n" << std::flush;
        } else if (options.power_cuts) {
            auto done = [](const PowerCutPoint &p, size_t i, size_t total) {
                std::cerr << "orva-sandbox: power cut " << i + 1 << "/" << total << ": "
                          << PointName(p) << ": " << (p.recoverable ? "recoverable" : PointClass(p))
                          << "\n";
            };
            cuts = options.syscall_cuts
                       ? RunSyscallCuts(options, before, result, syscalls, done)
                       : RunPowerCuts(options, before, result, calls, done);
            std::cout << PowerCutText(*cuts) << std::flush;
            // A rename window whose re-run recovered passes here unless strict.
            if (!cuts->Passes(options.strict)) status = kExitPowerCut;
        }
        // The kernel the guest reads and the boot check's machines run, found once.
        std::optional<sandbox::vm::Kernel> kernel;
        // Finds the kernel at most once for the crash and boot checks. A kernel that cannot be
        // found throws SetupError, naming the check and what is missing.
        auto guest_kernel = [&kernel](const std::string &what) -> const sandbox::vm::Kernel & {
            std::string missing;
            if (!kernel) kernel = sandbox::vm::FindKernel(&missing);
            if (!kernel) throw SetupError(what + " needs " + missing);
            return *kernel;
        };
        std::optional<CrashStateReport> crash;
        if (options.crash_states && status != 0) {
            std::cout << "-- crash states: not checked, the update itself failed\n" << std::flush;
        } else if (options.crash_states) {
            // The guest kernel also reads the boot partitions' flush states.
            const sandbox::vm::Kernel &k = guest_kernel("the crash states' guest read");
            sandbox::HostTempDir work("orva-crash-states");
            crash = CheckCrashStates(*sim.vm_result(), options.crash_subsets, options.crash_seed,
                                     sim.system_device(), k, work.path());
            std::cout << CrashStateText(*crash) << std::flush;
            if (!crash->Sound()) status = kExitPowerCut;
        }
        // A patch that boots: which system the boot partition boots, after the run and in each
        // of its flush states.
        std::optional<BootStateReport> boot;
        // vm_result is non-null only after a run in the virtual machine. The boot check runs
        // whatever the update's status and is given that status. It replaces only a 0, so a
        // failing program's status is kept.
        if (sim.vm_result() != nullptr && BootablePatch(options.patch_dir)) {
            const sandbox::vm::Kernel &k = guest_kernel("the boot check");
            sandbox::HostTempDir work("orva-boot-check");
            boot = CheckBootStates(*sim.vm_result(), k, options.patch_dir, result.run.exit_status,
                                   crash.has_value(), options.crash_subsets, options.crash_seed,
                                   work.path());
            std::cout << BootStateText(*boot) << std::flush;
            if (!boot->Sound() && status == 0) status = kExitPowerCut;
        }
        // A JSON file that cannot be written ends the job with kExitSetup, before the JUnit file
        // and Keep.
        if (!options.json_path.empty() &&
            !WriteReport(options.json_path,
                         ReportJson(result, options, cuts ? &*cuts : nullptr,
                                    crash ? &*crash : nullptr, boot ? &*boot : nullptr))) {
            return kExitSetup;
        }
        if (!options.junit_path.empty()) {
            std::vector<TestCase> cases;
            // The case fails only on a non-zero exit, with the meaning derived by Finish.
            TestCase update{"update run", result.run.seconds, "", report};
            if (result.run.exit_status != 0) {
                update.failure = "exit status " + std::to_string(result.run.exit_status) + " (" +
                                 result.meaning + ")";
            }
            cases.push_back(update);
            if (cuts) {
                for (const PowerCutPoint &p : cuts->points) {
                    TestCase point{CaseName(p), p.seconds, "", PointText(p)};
                    // Same rule as Passes. With window and window_recovers set and no --strict,
                    // the case passes. With --strict it fails as a rename window. A window that
                    // did not recover falls through to "not recoverable" when struck, or to "the
                    // cut was not reached" when not.
                    const bool window = p.window && p.window_recovers;
                    if (!p.recoverable && (!window || options.strict))
                        point.failure = window     ? "in a rename window (--strict)"
                                        : p.struck ? "not recoverable"
                                                   : "the cut was not reached";
                    cases.push_back(point);
                }
            }
            if (crash) {
                for (const CrashStateVerdict &v : crash->verdicts) {
                    // Without a promise the verdict gives the state as read and after repair; with
                    // one, the state after the journal's replay.
                    const std::string read =
                        v.promise.empty() ? v.read + " as read, " + v.repaired + " after repair"
                                          : "the " + v.promise + " " + v.read + " after the journal's replay";
                    TestCase state{"crash state " + v.device + " " + v.state, 0, v.failure,
                                   v.kind + ": " + read + (v.needs_repair ? ", needs repair" : "") + "\n"};
                    cases.push_back(state);
                }
            }
            if (boot) {
                std::string failure;
                // The failures are joined with "; ". An empty string marks the case as passed.
                for (const std::string &f : boot->failures) failure += (failure.empty() ? "" : "; ") + f;
                cases.push_back({"boot check of " + std::string(kBoot), boot->seconds, failure,
                                 BootStateText(*boot)});
            }
            if (!WriteReport(
                    options.junit_path,
                    JUnitXml("orva-sandbox simulate " + options.patch_dir, cases,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                                 .count()))) {
                return kExitSetup;
            }
        }
        // The images and logs are kept only once every report file has been written.
        sim.Keep(result);
        return status;
    } catch (const std::exception &e) {
        std::cerr << "orva-sandbox: " << e.what() << "\n";
        return kExitSetup;
    }
}

}  // namespace simulate
