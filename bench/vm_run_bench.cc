// One update in the virtual appliance against the same update in the namespace backend, and the
// crash states checked per second.
//
// The run: "orva-sandbox simulate" of a patch the patch builder generates (its default sizes)
// with the static updater, from the appliance's set-up to its report: in the namespace backend
// (the host's kernel, the program on the fast clock) and in a QEMU virtual machine on Debian's
// cloud kernel (boot, update on the real clock, power-off; KVM when usable, TCG otherwise).
// "vm_over_namespace" is the ratio of the two. The crash-state check: the same VM run with
// every disk through a block-write log (outside the timing), then every state of its disks
// rebuilt and those of the boot partitions read (e2fsck, debugfs, repaired copy), their flush
// states also in a guest: the counters "states_per_s" (checked states per second), "states"
// (every state of every disk) and "guest_read" (flush states the guest read).
// The boot check: a patch whose boot images boot (the kernel and a RAM disk printing a marker)
// through the same VM run, then the installed and the new system booted, the partition the run
// left, every flush state of the boot partition booted (a pair once): "machines",
// "flush_states" and the check's time.
//
// Needs root, the namespace backend's needs, QEMU, busybox and the kernel package
// (scripts/setup.sh), and the static updater; a benchmark that cannot run says why
// (SkipWithError).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "patch/patch_builder.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/simulate/boot_states.h"
#include "sandbox/simulate/crash_table.h"
#include "sandbox/simulate/simulate.h"
#include "sandbox/vm/boot_check.h"
#include "sandbox/vm/machine.h"

namespace {

namespace fs = std::filesystem;

class Patch {
  public:
    explicit Patch(bool bootable = false) {
        char tmpl[] = "/tmp/orva-vm-bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
#ifdef ORVA_PORTABLE_UPDATER
        patch::PatchSpec spec;
        if (bootable) {
            std::string missing;
            std::optional<sandbox::vm::Kernel> kernel = sandbox::vm::FindKernel(&missing);
            if (!kernel) return;
            for (auto &[name, image] : sandbox::vm::BootableImages(*kernel, "bench-70100")) {
                spec.images[name] = std::move(image);
            }
        }
        patch::WritePatchDir(dir_ + "/patch", spec, ORVA_PORTABLE_UPDATER);
        ok_ = true;
#else
        (void)bootable;
#endif
    }
    ~Patch() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    std::string path() const { return dir_ + "/patch"; }

  private:
    std::string dir_;
    bool ok_ = false;
};

// Why the benchmarks cannot run here, "" when they can.
std::string Missing(const Patch &p) {
    if (!p.ok()) return "no static updater (a build with static archives, not a sanitizer build)";
    const std::string vm = sandbox::vm::MissingForVm();
    return vm.empty() ? "" : "the virtual appliance needs " + vm;
}

// The simulation of the patch in the virtual appliance.
simulate::Options VmOptions(const Patch &p) {
    simulate::Options o;
    o.patch_dir = p.path();
    o.machine = "vm";
    return o;
}

// One whole simulated update; the seconds of its run, or nullopt and *error.
std::optional<double> Update(const simulate::Options &o, std::string *error,
                             std::optional<simulate::CrashStateReport> *crash = nullptr,
                             std::optional<simulate::BootStateReport> *boot = nullptr) {
    try {
        simulate::Simulation sim(o);
        simulate::Snapshot before = sim.Capture();
        simulate::Result r = sim.Finish(before, sim.RunOnce());
        if (r.run.exit_status != 0) {
            *error = "the update exited " + std::to_string(r.run.exit_status);
            return std::nullopt;
        }
        if (crash == nullptr && boot == nullptr) return r.run.seconds;
        std::string missing;
        std::optional<sandbox::vm::Kernel> kernel = sandbox::vm::FindKernel(&missing);
        if (!kernel) {
            *error = missing;
            return std::nullopt;
        }
        if (crash != nullptr) {
            sandbox::HostTempDir work("orva-vm-bench-states");
            *crash = simulate::CheckCrashStates(*sim.vm_result(), o.crash_subsets, o.crash_seed,
                                                sim.system_device(), *kernel, work.path());
        }
        if (boot != nullptr) {
            sandbox::HostTempDir work("orva-vm-bench-boot");
            *boot = simulate::CheckBootStates(*sim.vm_result(), *kernel, o.patch_dir, r.run.exit_status,
                                              o.crash_states, o.crash_subsets, o.crash_seed, work.path());
        }
        return r.run.seconds;
    } catch (const std::exception &e) {
        *error = e.what();
        return std::nullopt;
    }
}

double namespace_seconds = 0;

void BM_UpdateInNamespace(benchmark::State &state) {
    Patch p;
    if (!p.ok()) return state.SkipWithError(Missing(p).c_str());
    simulate::Options o;
    o.patch_dir = p.path();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        if (!Update(o, &error)) return state.SkipWithError(error.c_str());
        namespace_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(namespace_seconds);
    }
}
BENCHMARK(BM_UpdateInNamespace)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_UpdateInVm(benchmark::State &state) {
    Patch p;
    const std::string missing = Missing(p);
    if (!missing.empty()) return state.SkipWithError(missing.c_str());
    simulate::Options o = VmOptions(p);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        std::optional<double> machine = Update(o, &error);
        if (!machine) return state.SkipWithError(error.c_str());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["machine_s"] = *machine;  // boot to power-off
        if (namespace_seconds > 0) state.counters["vm_over_namespace"] = seconds / namespace_seconds;
    }
}
BENCHMARK(BM_UpdateInVm)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_CrashStatesChecked(benchmark::State &state) {
    Patch p;
    const std::string missing = Missing(p);
    if (!missing.empty()) return state.SkipWithError(missing.c_str());
    simulate::Options o = VmOptions(p);
    o.crash_states = true;
    if (const char *n = getenv("ORVA_VM_CRASH_SUBSETS")) o.crash_subsets = strtoul(n, nullptr, 10);
    for (auto _ : state) {
        std::string error;
        std::optional<simulate::CrashStateReport> crash;
        if (!Update(o, &error, &crash)) return state.SkipWithError(error.c_str());
        state.SetIterationTime(crash->seconds);
        state.counters["states"] = static_cast<double>(crash->states);
        state.counters["checked"] = static_cast<double>(crash->verdicts.size());
        state.counters["states_per_s"] = static_cast<double>(crash->verdicts.size()) / crash->seconds;
        state.counters["guest_read"] = static_cast<double>(crash->guest_states);
    }
}
BENCHMARK(BM_CrashStatesChecked)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BootCheck(benchmark::State &state) {
    Patch p(true);
    const std::string missing = Missing(p);
    if (!missing.empty()) return state.SkipWithError(missing.c_str());
    simulate::Options o = VmOptions(p);
    o.crash_states = true;
    o.crash_subsets = 0;
    for (auto _ : state) {
        std::string error;
        std::optional<simulate::BootStateReport> boot;
        if (!Update(o, &error, nullptr, &boot)) return state.SkipWithError(error.c_str());
        if (!boot->Sound()) return state.SkipWithError(boot->failures.front().c_str());
        state.SetIterationTime(boot->seconds);
        state.counters["machines"] = static_cast<double>(boot->machines);
        size_t booted = 0, flush = 0;
        for (const simulate::BootStateVerdict &v : boot->verdicts) {
            booted += v.boots.empty() ? 0 : 1;
            flush += v.kind == "flush" ? 1 : 0;
        }
        state.counters["flush_states"] = static_cast<double>(flush);
        state.counters["states_judged"] = static_cast<double>(booted);
    }
}
BENCHMARK(BM_BootCheck)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
