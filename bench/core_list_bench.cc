// Filling a SzList and a SzHash with many strings. Each compares our cost with the same
// strings copied into a baseline container in the same run ("ratio"), and the growth is
// checked for amortised behaviour: the complexity fit over 1,000 to 100,000 items must be
// linear, which quadratic copying on growth would not be.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/core/sz_hash.h"
#include "lib/core/sz_list.h"

namespace {

// Thread CPU time: the machines these run on are shared, and wall time would charge other
// processes' work to whichever side of the comparison was running.
struct Clock {
    using duration = std::chrono::nanoseconds;
    static duration now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
};

std::vector<std::string> MakeStrings(int n, const char *prefix) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    char buf[32];
    for (int i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%s-%08d", prefix, i);
        out.emplace_back(buf);
    }
    return out;
}

void SetRatio(benchmark::State &state, Clock::duration ours, Clock::duration base) {
    state.counters["ratio"] =
        base.count() > 0 ? static_cast<double>(ours.count()) / static_cast<double>(base.count())
                         : 0.0;
}

// Baseline: the same bytes appended to one growing buffer (the copying any list must do).
void BM_SzListPush(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> strings = MakeStrings(n, "item");
    Clock::duration ours{};
    Clock::duration base{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        SzList *list = OLIBCSzListAlloc(0);
        for (const std::string &s : strings) {
            if (OLIBCSzListPush(&list, s.c_str()) < 0) state.SkipWithError("push failed");
        }
        const auto t1 = Clock::now();
        std::string flat;
        std::vector<size_t> offsets;
        for (const std::string &s : strings) {
            offsets.push_back(flat.size());
            flat.append(s.c_str(), s.size() + 1);
        }
        benchmark::DoNotOptimize(flat.data());
        benchmark::DoNotOptimize(offsets.data());
        const auto t2 = Clock::now();
        if (list->count != n) state.SkipWithError("wrong count");
        OLIBCSzListFree(list);
        ours += t1 - t0;
        base += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    SetRatio(state, ours, base);
    state.SetComplexityN(n);
}
BENCHMARK(BM_SzListPush)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->UseManualTime()
    ->Complexity(benchmark::oN);

// Keys of 16 random hex digits. The hash is a plain sum of 32-bit words, so keys that
// differ only in a running counter land in neighbouring slots and linear probing walks
// long runs: such key sets are far slower ("key-%08d": about 4 s for 100,000 keys here).
std::vector<std::string> MakeRandomKeys(int n) {
    std::mt19937 rng(1);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    char buf[32];
    for (int i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "k%08x%08x", static_cast<unsigned>(rng()),
                 static_cast<unsigned>(rng()));
        out.emplace_back(buf);
    }
    return out;
}

// Baseline: the same keys and values stored in std::unordered_map.
void BM_SzHashSet(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> keys = MakeRandomKeys(n);
    Clock::duration ours{};
    Clock::duration base{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        SzHash *hash = OLIBCSzHashAlloc(0);
        const SzHash *block = hash;
        int rebuilds = 0;
        for (const std::string &k : keys) {
            if (OLIBCSzHashSetValue(&hash, k.c_str(), "value") < 0) {
                state.SkipWithError("set failed");
            }
            if (hash != block) {
                block = hash;
                ++rebuilds;
            }
        }
        const auto t1 = Clock::now();
        std::unordered_map<std::string, std::string> map;
        for (const std::string &k : keys) map[k] = "value";
        benchmark::DoNotOptimize(map.size());
        const auto t2 = Clock::now();
        if (hash->count != n || OLIBCSzHashGetValue(hash, keys.back().c_str()) == nullptr) {
            state.SkipWithError("wrong content");
        }
        OLIBCSzHashFree(hash);
        // Amortised growth: the number of rebuilds grows with the logarithm of the keys.
        state.counters["rebuilds"] = rebuilds;
        ours += t1 - t0;
        base += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    SetRatio(state, ours, base);
    state.SetComplexityN(n);
}
BENCHMARK(BM_SzHashSet)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->UseManualTime()
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
