#include "probe/runner.h"

#include <cmath>

#include "common/child.h"
#include "common/utf8.h"

namespace velm {

namespace {

// Time the program gets to stop after SIGTERM before it is killed.
constexpr auto GRACE_PERIOD = std::chrono::seconds(2);
// Longest limit honoured; keeps deadline arithmetic far from overflow.
constexpr std::chrono::duration<double> LONGEST_TIMEOUT{1.0e7};
// Far beyond any answer the callers expect; a program that floods its output
// must not exhaust memory before its limit ends.
constexpr std::size_t OUTPUT_LIMIT = 64 * 1024 * 1024;

std::chrono::steady_clock::duration clampedTimeout(std::chrono::duration<double> timeout) {
    if (std::isnan(timeout.count()) || timeout.count() < 0) timeout = timeout.zero();
    timeout = std::min(timeout, LONGEST_TIMEOUT);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

}  // namespace

std::optional<RunResult> run(const std::string& path, const std::vector<std::string>& arguments,
                             std::chrono::duration<double> timeout) {
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(path);
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    ChildOptions options;
    options.out = ChildStream::capture;
    options.err = ChildStream::discard;
    options.captureLimit = OUTPUT_LIMIT;
    options.limit = clampedTimeout(timeout);
    options.grace = GRACE_PERIOD;
    // What the program starts goes with it: a stand-in's sleeper must not
    // outlive the check, nor pile up over the window's refreshes.
    options.ownGroup = true;
    auto outcome = runChild(argv, options);
    if (!outcome) return std::nullopt;

    RunResult result;
    result.rc = outcome->status;
    if (!outcome->outOverflowed && isValidUtf8(outcome->out)) result.out = std::move(outcome->out);
    return result;
}

}  // namespace velm
