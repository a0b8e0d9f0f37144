// The default update run against the bare tool work it cannot avoid, in the same benchmark run.
//
// The program: "/volume1/upd@te/updater -x -v /volume1" on a RAID model (system partition
// /dev/md0) with a generated patch whose system archive "hda1.tgz" holds N bytes uncompressed,
// on tmpfs-backed volumes. The bare work: a shell script inside the same appliance doing what
// no implementation can skip, with the same tools over the same bytes: the copies of the boot
// images onto the boot partition, their checksums read back after a remount, the copies of
// the recover patch files to the system partition, "xz -cd hda1.tgz" to the volume and the
// checksum of the staged archive ("cksum -o 3" through the appliance's /usr/bin/cksum).
//
// The counter "ratio" is program / bare in elapsed time, where the program's time EXCLUDES the
// fixed 5-second pause between installing the boot images and verifying them: that pause lets
// the partition settle on real hardware and is not work, so 5 s are subtracted from the
// program's time before dividing. Target: at most 1.10. "program_s" (without the pause) and
// "bare_s" are the absolute times.
//
// Size: N = 256 MiB by default, as run by hand (building the patch compresses it once, which
// takes a while). ORVA_RUN_BENCH_MIB="<MiB>" chooses another size; CTest sets it to 8
// (bench/CMakeLists.txt), so that its run stays a few seconds plus the pause.
//
// Needs root and what the appliance sandbox needs (namespaces, overlayfs, loop devices).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"

namespace {

constexpr char kStaged[] = "/volume1/OrvaUpgrade.tar";
// The fixed pause between installing the boot images and verifying them.
constexpr double kPauseSeconds = 5.0;
constexpr auto kLimit = std::chrono::minutes(10);

unsigned ChosenMib() {
    if (const char *chosen = getenv("ORVA_RUN_BENCH_MIB")) {
        unsigned long mib = strtoul(chosen, nullptr, 10);
        if (mib > 0 && mib <= 4096) return static_cast<unsigned>(mib);
    }
    return 256;
}

// The unavoidable work, run from the patch directory. The boot images go where the program
// puts them, so the partition holds the same files; the recover patch files are the ones the
// program backs up (every plain file but the archives, the list and the signatures).
constexpr char kBareScript[] = R"(set -e
mkdir -p /tmp/bare-boot /tmp/bare-root
mount -t ext2 /dev/orvaboot2 /tmp/bare-boot
cp -f zImage rd.gz grub_cksum.orva /tmp/bare-boot/
umount /tmp/bare-boot
mount -t ext2 /dev/orvaboot2 /tmp/bare-boot
(cd /tmp/bare-boot && for f in *; do
    case "$f" in checksum.orva|lost+found) continue;; esac
    /usr/bin/cksum -o 3 "$f"
done) > /dev/null
umount /tmp/bare-boot
mount -t ext4 /dev/md0 /tmp/bare-root
rm -rf /tmp/bare-root/.orva/patch
mkdir -p -m 0755 /tmp/bare-root/.orva/patch
for f in *; do
    case "$f" in hda1.tgz|indexdb.txz|orvahdpack_img.txz|checksum.orva|Orvatech.sig|RedBoot.msys) continue;; esac
    if [ -f "$f" ]; then cp -rf "$f" /tmp/bare-root/.orva/patch/; fi
done
umount /tmp/bare-root
/usr/bin/xz -cd hda1.tgz > /volume1/OrvaUpgrade.tar
/usr/bin/cksum -o 3 /volume1/OrvaUpgrade.tar > /dev/null
)";

// Whether every benchmark ran: a failed run fails the binary, and with it its CTest run.
bool g_failed = false;

// The system log of the appliance, for the message of a failed run.
std::string SyslogText(const sandbox::Appliance &box) {
    std::string text;
    for (const auto &e : box.Syslog())
        text += e.tag + ": " + e.text + (e.text.ends_with('\n') ? "" : "\n");
    return text;
}

void Fail(benchmark::State &state, const std::string &text) {
    g_failed = true;
    state.SkipWithError(text.c_str());
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_DefaultRunAgainstBareWork(benchmark::State &state, unsigned mib) {
    double program = 0;
    double bare = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<sandbox::Appliance> box;
        try {
            patch::SystemSpec system;
            system.orvainfo["supportraid"] = "yes";
            // The patch's archive, the staged archive and room to spare.
            system.volume_mib = 3 * mib + 64;
            // The system partition must hold the unpacked system with room to spare.
            system.system_mib = mib + mib / 4 + 32;
            sandbox::Options options = patch::SystemOptions(system);
            // Real time: the pause subtracted below is the program's own 5 seconds.
            options.real_clock = true;
            box = std::make_unique<sandbox::Appliance>(options);
            patch::WriteSystem(*box, system);
            patch::PatchSpec spec;
            spec.archive_bytes = static_cast<uint64_t>(mib) << 20;
            patch::WritePatch(*box, spec);
        } catch (const std::exception &e) {
            Fail(state, std::string("cannot set up the appliance: ") + e.what());
            break;
        }
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        sandbox::RunResult run = box->Run(
            {patch::SandboxPatchPath("updater"), "-x", "-v", "/volume1"}, kLimit, "/volume1");
        auto t1 = std::chrono::steady_clock::now();
        if (run.exit_status != 0 || !box->Exists(kStaged)) {
            std::string text = "the update run failed: exit status " +
                               std::to_string(run.exit_status) + "\n" + run.out + run.err +
                               SyslogText(*box);
            Fail(state, text);
            break;
        }
        // The bare work stages the same archive: start from the same empty place.
        box->Remove(kStaged);
        auto t2 = std::chrono::steady_clock::now();
        sandbox::RunResult script =
            box->Run({"/bin/sh", "-c", kBareScript}, kLimit, patch::kSandboxPatchDir);
        auto t3 = std::chrono::steady_clock::now();
        if (script.exit_status != 0) {
            std::string text = "the bare work failed: exit status " +
                               std::to_string(script.exit_status) + "\n" + script.out + script.err;
            Fail(state, text);
            break;
        }
        program += Seconds(t1 - t0) - kPauseSeconds;  // without the fixed pause
        bare += Seconds(t3 - t2);
        state.PauseTiming();
        box.reset();
        state.ResumeTiming();
    }
    if (state.iterations() > 0 && bare > 0) {
        double n = static_cast<double>(state.iterations());
        state.counters["ratio"] = program / bare;
        state.counters["program_s"] = program / n;
        state.counters["bare_s"] = bare / n;
    }
}

}  // namespace

int main(int argc, char **argv) {
    unsigned mib = ChosenMib();
    benchmark::RegisterBenchmark(("DefaultRun/archive_" + std::to_string(mib) + "MiB").c_str(),
                                 BM_DefaultRunAgainstBareWork, mib)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
