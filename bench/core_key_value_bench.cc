// Reading one key of a 200-line settings file, against the unavoidable cost of the same
// work: opening the file and reading every line with getline. The "ratio" counter is our
// time over that plain scan (target: at most 1.5).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "lib/core/key_value.h"

namespace {

// Thread CPU time (system time included): the machines these run on are shared, and wall
// time would charge other processes' work to whichever side was running.
struct Clock {
    using duration = std::chrono::nanoseconds;
    static duration now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
};

// A settings file of 200 key lines in a temporary directory removed at exit; the key looked
// up is on the last line, so both sides read the whole file.
class Settings {
  public:
    Settings() {
        char tmpl[] = "/tmp/kvbenchXXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        dir_ = tmpl;
        path_ = dir_ + "/orvainfo.conf";
        FILE *f = fopen(path_.c_str(), "w");
        if (f == nullptr) abort();
        for (int i = 0; i < 199; ++i) fprintf(f, "setting_%03d=\"value number %d\"\n", i, i);
        fprintf(f, "support_dual_head=\"yes\"\n");
        fclose(f);
    }
    ~Settings() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const char *path() const { return path_.c_str(); }

  private:
    std::string dir_;
    std::string path_;
};

size_t GetlineScan(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) abort();
    char *line = nullptr;
    size_t cap = 0;
    size_t bytes = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) bytes += static_cast<size_t>(n);
    free(line);
    fclose(f);
    return bytes;
}

void BM_GetKeyValueVsGetline(benchmark::State &state) {
    static const Settings settings;
    const char *path = settings.path();
    Clock::duration ours{};
    Clock::duration plain{};
    char value[64];
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int r = OLIBCFileGetKeyValue(path, "support_dual_head", value, sizeof value, 0);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(GetlineScan(path));
        const auto t2 = Clock::now();
        if (r != 4) state.SkipWithError("key not read");
        ours += t1 - t0;
        plain += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["ratio"] =
        plain.count() > 0 ? static_cast<double>(ours.count()) / static_cast<double>(plain.count())
                          : 0.0;
}
BENCHMARK(BM_GetKeyValueVsGetline)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
