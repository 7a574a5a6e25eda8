// What `velm-status --check` adds to the one `tailscale status --json` run it needs.
//
// Started outside, the program re-runs itself inside the test sandbox twice: with
// the compiled stand-in at the first candidate path and a client record at its
// fixed path, once without /etc/machine-info (the computer's name then costs a
// run of /bin/hostname, as on most desktops) and once with a pretty name there.
// Inside, it times whole process runs, wall clock: the stand-in alone, then the
// check, and prints the difference. Google Benchmark flags are passed through.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "probe/assessment.h"
#include "reports/client_info.h"
#include "sandbox.h"

extern char** environ;

namespace {

const char* const INSIDE = "VELM_CHECK_BENCH_INSIDE";

// Runs `argv` to the end, reading its standard output as the check's callers do; the exit status.
int runOnce(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buf[4096];
    while (failed == 0 && read(out[0], buf, sizeof buf) > 0) {
    }
    close(out[0]);
    if (failed != 0) return 127;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void timeRuns(benchmark::State& state, const std::vector<std::string>& argv) {
    if (int rc = runOnce(argv); rc != 0) {
        state.SkipWithError(("exit status " + std::to_string(rc) + " from " + argv[0]).c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(runOnce(argv));
}

void BM_TailscaleStandIn(benchmark::State& state) {
    timeRuns(state, {velm::defaultTailscaleCandidates().front(), "status", "--json"});
}
void BM_Check(benchmark::State& state) { timeRuns(state, {velm::test::binDir() + "/velm-status", "--check"}); }
BENCHMARK(BM_TailscaleStandIn)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check)->UseRealTime()->Unit(benchmark::kMillisecond);

// The console table, plus the mean wall time per run of each benchmark (over all
// repetitions) for the summary.
class Reporter : public benchmark::ConsoleReporter {
public:
    Reporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            Total& total = totals[run.run_name.function_name];
            total.seconds += run.real_accumulated_time;
            total.runs += static_cast<double>(run.iterations);
        }
    }
    std::optional<double> msPerRun(const std::string& name) const {
        auto it = totals.find(name);
        if (it == totals.end() || it->second.runs == 0) return std::nullopt;
        return it->second.seconds * 1e3 / it->second.runs;
    }

private:
    struct Total {
        double seconds = 0, runs = 0;
    };
    std::map<std::string, Total> totals;
};

int inside(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::optional<double> bare = reporter.msPerRun("BM_TailscaleStandIn");
    std::optional<double> check = reporter.msPerRun("BM_Check");
    if (!bare || !check) {
        std::puts("no per-run times to compare (both benchmarks must run, without aggregates-only output)");
        return 1;
    }
    std::printf("check %.2f ms, tailscale stand-in alone %.2f ms: the check adds %.2f ms (ratio %.2f; goal < 10 ms)\n",
                *check, *bare, *check - *bare, *check / *bare);
    return 0;
}

int outside(int argc, char** argv) {
    if (auto why = velm::test::Sandbox::unavailableReason()) {
        std::fprintf(stderr, "velm-check-bench: no sandbox, nothing measured: %s\n", why->c_str());
        return 1;
    }
    std::vector<std::string> self(argv, argv + argc);
    self[0] = velm::test::binDir() + "/velm-check-bench";
    int worst = 0;
    for (bool prettyName : {false, true}) {
        std::printf("== %s\n", prettyName ? "with /etc/machine-info (pretty name, no /bin/hostname run)"
                                          : "without /etc/machine-info (name from /bin/hostname)");
        std::fflush(stdout);
        velm::test::Sandbox box;
        std::vector<std::string> candidates = velm::defaultTailscaleCandidates();
        box.bind(velm::test::binDir() + "/velm-fake-tailscale", candidates.front());
        for (std::size_t i = 1; i < candidates.size(); ++i) box.hide(candidates[i]);
        box.put(velm::DEFAULT_PUBLIC_INFO, R"({"ProductName":"維修通","JobId":"J-1","Account":"a"})");
        if (prettyName) box.put("/etc/machine-info", "PRETTY_HOSTNAME=\"Shop Desk\"\n");
        else box.hide("/etc/machine-info");
        velm::test::Launch launch;
        launch.argv = self;
        launch.env = {{INSIDE, "1"}};
        launch.timeout = std::chrono::minutes(5);
        velm::test::Captured r = box.run(launch);
        std::fwrite(r.out.data(), 1, r.out.size(), stdout);
        std::fwrite(r.err.data(), 1, r.err.size(), stderr);
        if (r.exitCode != 0) worst = 1;
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv) { return std::getenv(INSIDE) ? inside(argc, argv) : outside(argc, argv); }
