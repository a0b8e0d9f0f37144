// Spawning a program through OLIBCExec (flags 0xbb) and through OLIBCProcExecl with 0x04
// (close every descriptor from 3 up) against a bare posix_spawn + waitpid of the same
// program: starting and reaping /bin/true is the unavoidable cost, the fork and the child
// preparation are ours. Each iteration times both in the same run; the counter "ratio" is
// ours / bare. Target: at most 1.3, both at an open-files limit of 1,024 and at the
// machine's maximum (/proc/sys/fs/nr_open), where closing descriptors one by one up to the
// limit would dominate.
//
// Without the privilege to raise the hard limit, the maximum is the hard limit; the counter
// "limit" shows the limit a case ran at.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lib/core/proc.h"

extern char **environ;

namespace {

constexpr char kProgram[] = "/bin/true";

enum class Route { kExec, kExeclCloseFds };

// The kernel's ceiling (/proc/sys/fs/nr_open) where this process may raise its hard limit
// that far (root with CAP_SYS_RESOURCE), else its hard limit.
rlim_t MachineMaximum() {
    FILE *f = fopen("/proc/sys/fs/nr_open", "re");
    unsigned long ceiling = 0;
    if (f != nullptr) {
        if (fscanf(f, "%lu", &ceiling) != 1) ceiling = 0;
        fclose(f);
    }
    struct rlimit current;
    if (getrlimit(RLIMIT_NOFILE, &current) != 0) return 0;
    struct rlimit raised = {current.rlim_cur, ceiling};
    if (ceiling > current.rlim_max && setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        (void)setrlimit(RLIMIT_NOFILE, &current);
        return ceiling;
    }
    return current.rlim_max;
}

int BareSpawn() {
    char *const argv[] = {const_cast<char *>(kProgram), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int OurSpawn(Route route) {
    return route == Route::kExec ? OLIBCExec(kProgram, nullptr)
                                 : OLIBCProcExecl(kProgram, OLIBC_FORK_CLOSE_FDS, nullptr);
}

// The median: other processes on a busy machine stretch single spawns a lot.
double Median(std::vector<double> times) {
    if (times.empty()) return 0;
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// limit 0: the machine's maximum.
void BM_Spawn(benchmark::State &state, Route route, rlim_t limit) {
    if (limit == 0) limit = MachineMaximum();
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit wanted = {limit, limit > saved.rlim_max ? limit : saved.rlim_max};
    if (limit == 0 || setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        state.SkipWithError(
            ("cannot set the open-files limit to " + std::to_string(limit)).c_str());
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> bare, ours;
    bool ok = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ok &= BareSpawn() == 0;
        const auto t1 = Clock::now();
        ok &= OurSpawn(route) == 0;
        const auto t2 = Clock::now();
        bare.push_back(std::chrono::duration<double>(t1 - t0).count());
        ours.push_back(std::chrono::duration<double>(t2 - t1).count());
        state.SetIterationTime(ours.back());
    }
    // Lowering back to the saved limits is always allowed.
    setrlimit(RLIMIT_NOFILE, &saved);
    if (!ok) {
        state.SkipWithError("a spawn of /bin/true failed");
        return;
    }
    state.counters["limit"] = static_cast<double>(limit);
    const double bare_median = Median(bare);
    state.counters["bare_us"] = bare_median * 1e6;
    state.counters["ours_us"] = Median(ours) * 1e6;
    state.counters["ratio"] = bare_median > 0 ? Median(ours) / bare_median : 0;
}

BENCHMARK_CAPTURE(BM_Spawn, OLIBCExec_limit_1024, Route::kExec, 1024)->UseManualTime();
BENCHMARK_CAPTURE(BM_Spawn, OLIBCExec_limit_max, Route::kExec, 0)->UseManualTime();
BENCHMARK_CAPTURE(BM_Spawn, ProcExecl_0x04_limit_1024, Route::kExeclCloseFds, 1024)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_Spawn, ProcExecl_0x04_limit_max, Route::kExeclCloseFds, 0)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
