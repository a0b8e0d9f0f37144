// Start-up of `updater -h`: the normal build (json-c, libsodium, ICU and the C++ runtime loaded
// as shared objects) against the portable build (all of them linked in), with the start of
// /bin/true as the cost no program avoids. The counters give each binary's size in bytes; the
// case "Ratio" runs the two builds alternately in one run and reports portable / normal.
//
// `updater -h` writes its update log and system-log line: the benchmark runs in a private mount
// namespace with a fresh /var/log and /tmp and no /dev/log, so the host's files stay untouched
// (it needs root; without it the benchmark says so and stops).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char **environ;

namespace {

constexpr char kNormal[] = ORVA_UPDATER_BINARY;
#ifdef ORVA_PORTABLE_UPDATER
constexpr char kPortable[] = ORVA_PORTABLE_UPDATER;
#endif

// Runs `program -h` with standard output and error discarded; the wall time in seconds.
double RunOnce(const char *program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(program), const_cast<char *>("-h"), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid) {
        std::fprintf(stderr, "startup_bench: cannot run %s\n", program);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double FileSize(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

void Time(benchmark::State &state, const char *program) {
    for (auto _ : state) state.SetIterationTime(RunOnce(program));
    state.counters["bytes"] = FileSize(program);
}

void BM_True(benchmark::State &state) { Time(state, "/bin/true"); }
void BM_Normal(benchmark::State &state) { Time(state, kNormal); }
BENCHMARK(BM_True)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Normal)->UseManualTime()->Unit(benchmark::kMillisecond);

#ifdef ORVA_PORTABLE_UPDATER
void BM_Portable(benchmark::State &state) { Time(state, kPortable); }
BENCHMARK(BM_Portable)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Ratio(benchmark::State &state) {
    double normal = 0, portable = 0;
    for (auto _ : state) {
        const double n = RunOnce(kNormal);
        const double p = RunOnce(kPortable);
        normal += n;
        portable += p;
        state.SetIterationTime(n + p);
    }
    state.counters["portable_over_normal"] = portable / normal;
    state.counters["size_ratio"] = FileSize(kPortable) / FileSize(kNormal);
}
BENCHMARK(BM_Ratio)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

// A private /var/log, /tmp and no /dev/log for every program this process starts.
bool Isolate() {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const char *dir : {"/var/log", "/tmp"}) {
        if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") != 0) return false;
    }
    // Messages sent to a socket that is not there are dropped by syslog().
    if (access("/dev/log", F_OK) == 0 &&
        mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0)
        return false;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (!Isolate()) {
        std::perror("startup_bench: needs root and mount namespaces for a private /var/log");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
