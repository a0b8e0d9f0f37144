// Verification of a checksum list against running the same checksum program over the same
// files from a shell loop: the program reading every byte is the unavoidable cost, what
// cksum_check_dir adds on top (starting it, the temporary file, resolving names, the sample)
// is ours. Each iteration times both in the same run; the counter "ratio" is ours / shell
// in elapsed time, "cpu_ratio" the same in processor time (this process and its children),
// which a busy machine disturbs less.
// Targets: at most 1.05 for one large file, at most 1.5 for many small files.
//
// Sizes: one file of 512 MiB and 2,000 files of 4 KiB by default, as run by hand (about a
// minute). ORVA_CKSUM_BENCH_SIZES="<MiB>,<files>" chooses others; CTest sets it to "8,50"
// (bench/CMakeLists.txt), so that its run stays short.
//
// Runs on its main thread inside the appliance sandbox (needs root): its own /tmp, where the
// files are made, and its stand-in of the appliance's /usr/bin/cksum.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "lib/cksum/cksum.h"
#include "sandbox/sandbox.h"

namespace {

struct Sizes {
    long big_mib = 512;
    int small_files = 2000;
};

constexpr size_t kSmallFileSize = 4096;

Sizes ChosenSizes() {
    Sizes sizes;
    if (const char *chosen = getenv("ORVA_CKSUM_BENCH_SIZES")) {
        long mib = 0;
        int files = 0;
        if (sscanf(chosen, "%ld,%d", &mib, &files) == 2 && mib > 0 && files > 0) {
            sizes = {mib, files};
        }
    }
    return sizes;
}

// A file of size bytes whose bytes are not all alike.
bool MakeFile(const std::string &path, size_t size, unsigned seed) {
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr) return false;
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + seed) >> 3);
    bool ok = true;
    for (size_t done = 0; ok && done < size; done += block.size()) {
        size_t n = std::min(block.size(), size - done);
        ok = fwrite(block.data(), 1, n, f) == n;
    }
    return fclose(f) == 0 && ok;
}

// The list the appliance would hold for the files "f*" of dir: one program run over all of
// them for the CRCs and sizes, and the sample of each.
bool MakeList(const std::string &dir) {
    FILE *p = popen(("cd '" + dir + "' && /usr/bin/cksum -o 3 f*").c_str(), "r");
    if (p == nullptr) return false;
    std::string list;
    char crc[32];
    char size[32];
    char name[256];
    while (fscanf(p, "%31s %31s %255s", crc, size, name) == 3) {
        long key = -1;
        long sum = 0;
        long bytes = 0;
        std::string path = dir + "/" + name;
        if (cksum_sample_get(path.c_str(), &key, &sum, &bytes) != CKSUM_OK) {
            pclose(p);
            return false;
        }
        list += std::string(crc) + " " + size + " " + name + " " + std::to_string(key + bytes) +
                " " + std::to_string(sum) + "\n";
    }
    if (pclose(p) != 0) return false;
    std::ofstream out(dir + "/checksum.orva", std::ios::binary | std::ios::trunc);
    out << list;
    out.close();
    return static_cast<bool>(out);
}

// The unavoidable work: the same program over the same files, from a shell loop.
bool ShellLoop(const std::string &dir) {
    std::string cmd =
        "for f in '" + dir + "'/f*; do /usr/bin/cksum -o 3 \"$f\"; done " + "> /tmp/shell-loop.out";
    int status = system(cmd.c_str());
    return status == 0;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Processor time used so far by this process and its waited-for children: unlike the
// elapsed time, it does not depend on what else the machine is doing.
double CpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage ru;
        getrusage(who, &ru);
        total += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

void BM_CheckDirAgainstShellLoop(benchmark::State &state, std::string dir) {
    double ours = 0;
    double shell = 0;
    double ours_cpu = 0;
    double shell_cpu = 0;
    for (auto _ : state) {
        double c0 = CpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        int rc = cksum_check_dir(dir.c_str());
        auto t1 = std::chrono::steady_clock::now();
        double c1 = CpuSeconds();
        bool shell_ok = ShellLoop(dir);
        auto t2 = std::chrono::steady_clock::now();
        double c2 = CpuSeconds();
        if (rc != CKSUM_OK || !shell_ok) {
            state.SkipWithError(("verification failed: " + std::to_string(rc)).c_str());
            break;
        }
        ours += Seconds(t1 - t0);
        shell += Seconds(t2 - t1);
        ours_cpu += c1 - c0;
        shell_cpu += c2 - c1;
        state.SetIterationTime(Seconds(t1 - t0));
    }
    if (shell > 0) {
        state.counters["ratio"] = ours / shell;
        state.counters["shell_s"] = shell / static_cast<double>(state.iterations());
    }
    if (shell_cpu > 0) state.counters["cpu_ratio"] = ours_cpu / shell_cpu;
}

}  // namespace

int main(int argc, char **argv) {
    std::unique_ptr<sandbox::Appliance> box;
    std::unique_ptr<sandbox::Appliance::Inside> inside;
    try {
        box = std::make_unique<sandbox::Appliance>();
        inside = std::make_unique<sandbox::Appliance::Inside>(*box);
    } catch (const std::exception &e) {
        fprintf(stderr, "cksum_bench: cannot run: %s\n", e.what());
        return 1;
    }
    Sizes sizes = ChosenSizes();
    const std::string big = "/tmp/bench-big";
    const std::string small = "/tmp/bench-small";
    bool ok = mkdir(big.c_str(), 0755) == 0 && mkdir(small.c_str(), 0755) == 0 &&
              MakeFile(big + "/f", static_cast<size_t>(sizes.big_mib) << 20, 1);
    for (int i = 0; ok && i < sizes.small_files; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/f%05d", i);
        ok = MakeFile(small + name, kSmallFileSize, static_cast<unsigned>(i));
    }
    ok = ok && MakeList(big) && MakeList(small);
    if (!ok) {
        fprintf(stderr, "cksum_bench: cannot make the files to verify\n");
        return 1;
    }
    benchmark::RegisterBenchmark(
        ("CheckDir/one_" + std::to_string(sizes.big_mib) + "MiB_file").c_str(),
        BM_CheckDirAgainstShellLoop, big)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        ("CheckDir/" + std::to_string(sizes.small_files) + "_files_of_4KiB").c_str(),
        BM_CheckDirAgainstShellLoop, small)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
