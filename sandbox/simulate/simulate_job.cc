// The whole job behind `orva-sandbox simulate`: the pre-flight check of the patch, the clean
// run and its report, the power cuts when asked for, and the JSON and JUnit files.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include <filesystem>

#include "patch/patch_list.h"
#include "sandbox/simulate/crash_table.h"
#include "sandbox/simulate/simulate.h"

namespace simulate {

void Preflight(const std::string &patch_dir, Result *result) {
    patch::ListCheck check = patch::CheckList(patch_dir);
    result->preflight_verifies = check.verifies;
    result->preflight_problems.clear();
    for (const auto &p : check.problems) result->preflight_problems.push_back(p.name + ": " + p.why);
}

namespace {

std::string PointText(const PowerCutPoint &p) {
    std::string t = PointName(p) + "\n  command:";
    for (const auto &a : p.call.argv) t += " " + a;
    t += "\n  struck: " + std::string(p.struck ? "yes" : "no") + "\n  last progress record: \"" +
         p.stage + "\"\n";
    for (const PartitionView &v : p.views) {
        t += "  " + v.device + ": holds " + v.holds + (v.sound ? ", sound" : ", NOT sound") + "\n";
        for (const auto &n : v.torn) t += "    torn: " + n + "\n";
    }
    t += "  re-run exit status: " + (p.struck ? std::to_string(p.rerun_status) : "-") + "\n";
    return t;
}

}  // namespace

int Simulate(const Options &options) {
    try {
        Simulation sim(options);
        Result preflight;
        Preflight(options.patch_dir, &preflight);
        if (!preflight.preflight_verifies) {
            std::cerr << "orva-sandbox: warning: " << options.patch_dir
                      << " does not verify against its checksum.orva (the check orva-patch "
                         "verify makes); the update is run anyway\n";
            for (const auto &p : preflight.preflight_problems) {
                std::cerr << "orva-sandbox: warning:   BAD " << p << "\n";
            }
        }
        Snapshot before = sim.Capture();
        // With power cuts the clean run is traced, to find the points; the tracer must see the
        // programs themselves, not the wrappers that keep their standard error.
        RunHooks clean_hooks;
        if (options.syscall_cuts) {
            clean_hooks.under =
                sandbox::ListCommand(sim.appliance(), CutDevices(sim.system_device()));
        } else if (options.power_cuts) {
            clean_hooks = TraceHooks();
        } else if (options.machine != "vm") {
            sim.WatchChildren();
        }
        RunOutcome run = sim.RunOnce(clean_hooks);
        std::vector<ChildCall> calls;
        std::vector<sandbox::CutPoint> syscalls;
        if (options.syscall_cuts) {
            syscalls = sandbox::ListedPoints(sim.appliance());
        } else if (options.power_cuts) {
            calls = TracedCalls(sim.appliance());
        }
        Result result = sim.Finish(before, std::move(run));
        result.preflight_verifies = preflight.preflight_verifies;
        result.preflight_problems = preflight.preflight_problems;
        const std::string report = ReportText(result, options);
        std::cout << report << std::flush;
        std::optional<PowerCutReport> cuts;
        int status = result.run.exit_status;
        if (options.power_cuts && status != 0) {
            std::cout << "-- power cuts: not run, the update itself failed\n" << std::flush;
        } else if (options.power_cuts) {
            auto done = [](const PowerCutPoint &p, size_t i, size_t total) {
                std::cerr << "orva-sandbox: power cut " << i + 1 << "/" << total << ": "
                          << PointName(p) << ": "
                          << (p.recoverable ? "recoverable" : "NOT recoverable") << "\n";
            };
            cuts = options.syscall_cuts
                       ? RunSyscallCuts(options, before, result, syscalls, done)
                       : RunPowerCuts(options, before, result, calls, done);
            std::cout << PowerCutText(*cuts) << std::flush;
            if (!cuts->AllRecoverable()) status = kExitPowerCut;
        }
        std::optional<CrashStateReport> crash;
        if (options.crash_states && status != 0) {
            std::cout << "-- crash states: not checked, the update itself failed\n" << std::flush;
        } else if (options.crash_states) {
            char tmpl[] = "/tmp/orva-crash-states.XXXXXX";
            if (mkdtemp(tmpl) == nullptr) throw SetupError("mkdtemp failed");
            try {
                crash = CheckCrashStates(*sim.vm_result(), options.crash_subsets, options.crash_seed, tmpl);
            } catch (...) {
                std::error_code ec;
                std::filesystem::remove_all(tmpl, ec);
                throw;
            }
            std::error_code ec;
            std::filesystem::remove_all(tmpl, ec);
            std::cout << CrashStateText(*crash) << std::flush;
            if (!crash->Sound()) status = kExitPowerCut;
        }
        if (!options.json_path.empty() &&
            !WriteReport(options.json_path,
                         ReportJson(result, options, cuts ? &*cuts : nullptr,
                                    crash ? &*crash : nullptr))) {
            return kExitSetup;
        }
        if (!options.junit_path.empty()) {
            std::vector<TestCase> cases;
            TestCase update{"update run", result.run.seconds, "", report};
            if (result.run.exit_status != 0) {
                update.failure = "exit status " + std::to_string(result.run.exit_status) + " (" +
                                 result.meaning + ")";
            }
            cases.push_back(update);
            if (cuts) {
                for (const PowerCutPoint &p : cuts->points) {
                    TestCase point{"power cut " + PointName(p), 0, "", PointText(p)};
                    if (!p.recoverable) point.failure = "not recoverable";
                    cases.push_back(point);
                }
            }
            if (crash) {
                for (const CrashStateVerdict &v : crash->verdicts) {
                    TestCase state{"crash state " + v.device + " " + v.state, 0, v.failure,
                                   v.kind + ": " + v.read + " as read, " + v.repaired + " after repair" +
                                       (v.needs_repair ? ", needs repair" : "") + "\n"};
                    cases.push_back(state);
                }
            }
            if (!WriteReport(options.junit_path,
                             JUnitXml("orva-sandbox simulate " + options.patch_dir, cases))) {
                return kExitSetup;
            }
        }
        sim.Keep(result);
        return status;
    } catch (const std::exception &e) {
        std::cerr << "orva-sandbox: " << e.what() << "\n";
        return kExitSetup;
    }
}

}  // namespace simulate
