// What `run` costs over the least a program start can cost: both start /bin/true
// and wait for it; the ratio of the two times is the runner's overhead.
//
//     build/bin/velm-run-bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "probe/runner.h"

extern char** environ;

namespace {

constexpr const char* TRUE_PROGRAM = "/bin/true";

using Clock = std::chrono::steady_clock;

bool bareSpawnAndWait() {
    char* argv[] = {const_cast<char*>(TRUE_PROGRAM), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, TRUE_PROGRAM, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runTrue() {
    const auto result = velm::run(TRUE_PROGRAM, {});
    return result && result->rc == 0;
}

template <bool (*Start)()>
void BM_Start(benchmark::State& state) {
    for (auto _ : state) {
        if (!Start()) {
            state.SkipWithError("/bin/true did not run");
            break;
        }
    }
}
BENCHMARK(BM_Start<bareSpawnAndWait>)->Name("BM_BareSpawnAndWait")->UseRealTime();
BENCHMARK(BM_Start<runTrue>)->Name("BM_Run")->UseRealTime();

// Both in turn within each iteration, so that a busy machine weighs on both
// alike; the counters give each one's mean time and their ratio.
void BM_RunOverBareSpawn(benchmark::State& state) {
    Clock::duration bare{};
    Clock::duration runner{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        const bool bareOk = bareSpawnAndWait();
        auto t1 = Clock::now();
        const bool runOk = runTrue();
        auto t2 = Clock::now();
        if (!bareOk || !runOk) {
            state.SkipWithError("/bin/true did not run");
            break;
        }
        bare += t1 - t0;
        runner += t2 - t1;
    }
    const auto us = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["bare_us"] = us(bare);
    state.counters["run_us"] = us(runner);
    state.counters["ratio"] = us(runner) / us(bare);
}
BENCHMARK(BM_RunOverBareSpawn)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
