/*
 * Tests run(), which starts a program with arguments and a time limit and gives back its standard
 * output and status, or nothing when the program cannot start. Each test writes shell scripts into
 * the fixture's temporary directory, runs them and checks output, status and elapsed time.
 * TearDown fails any test that leaves a child process of this one behind. The cases cover normal
 * exits, output that is invalid UTF-8 or too large, programs that ignore SIGTERM or leave
 * descendants, repeated and concurrent runs, and the signal state a started program inherits.
 */
#include "probe/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "probe_support.h"
#include "process.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::secondsSince;
using test::shellScript;
using test::TempDir;

// Long enough that a run which waits for it instead of finishing is plain to see.
constexpr std::chrono::duration<double> GENEROUS{10.0};
// The runner's grace period after SIGTERM: it returns within its limit and that.
constexpr double GRACE_SECONDS = 2.0;
// Allowance for scheduling on a loaded machine, and for sanitizers.
constexpr double SLACK_SECONDS = 1.5;

class RunnerTest : public ::testing::Test {
protected:
    // Runs after every test body, so a child that run failed to reap shows up as a failure of the
    // test that left it.
    void TearDown() override { EXPECT_EQ(test::childProcesses(), std::set<pid_t>{}) << "a child was left behind"; }

    TempDir dir;
};

struct FinishingCase {
    const char* name;
    std::string script;
    std::vector<std::string> arguments;
    std::string out;
    // Exit status, or the number of the signal that ended the program, as in the SIGKILL case.
    int rc;
};

TEST_F(RunnerTest, ProgramsThatFinishGiveTheirOutputAndStatus) {
    // Output that is not valid UTF-8 or that exceeds the size bound comes back empty, but with the
    // program's own status; 67108865 bytes is 64 MiB plus one, the smallest overflow.
    const FinishingCase cases[] = {
        {"no line end, status 3", "printf abc; exit 3", {}, "abc", 3},
        {"line end kept", "echo hello", {}, "hello\n", 0},
        {"white space kept", "printf '  two  \\n\\n'", {}, "  two  \n\n", 0},
        {"standard error only", "echo oops >&2", {}, "", 0},
        {"arguments verbatim", "printf '[%s]' \"$@\"", {"status", "a b", "", "*", "--json"},
         "[status][a b][][*][--json]", 0},
        {"Chinese text", "printf '可以連線\\n'", {}, "可以連線\n", 0},
        {"NUL byte is valid UTF-8", "printf 'a\\000b'", {}, std::string("a\0b", 3), 0},
        {"stray byte", "printf 'ok\\377'", {}, "", 0},
        {"overlong encoding", "printf '\\300\\257'", {}, "", 0},
        {"overlong three-byte form", "printf '\\340\\200\\257'", {}, "", 0},
        {"UTF-16 surrogate", "printf '\\355\\240\\200'", {}, "", 0},
        {"beyond U+10FFFF", "printf '\\364\\220\\200\\200'", {}, "", 0},
        {"truncated at the end", "printf '\\344\\270'", {}, "", 0},
        {"invalid text keeps the status", "printf '\\377'; exit 5", {}, "", 5},
        {"ended by a signal", "printf before; kill -KILL $$", {}, "before", SIGKILL},
        {"more than 64 MiB of output is dropped", "head -c 67108865 /dev/zero; exit 4", {}, "", 4},
        {"500 KB of output", "head -c 512000 /dev/zero | tr '\\000' x", {}, std::string(512000, 'x'), 0},
        {"a megabyte on standard error does not stall", "head -c 1048576 /dev/zero >&2; printf done", {}, "done", 0},
        {"a descendant's later output is collected", "(sleep 0.2; printf late) & printf early", {}, "earlylate", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const auto result = run(shellScript(dir, "prog", c.script), c.arguments, GENEROUS);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->out, c.out);
        EXPECT_EQ(result->rc, c.rc);
        // Every case ends on its own well within 10 s, so using half of that means run waited for
        // the limit instead of noticing the exit and the end of output.
        EXPECT_LT(secondsSince(start), GENEROUS.count() / 2) << "waited for the limit";
    }
}

TEST_F(RunnerTest, ProgramsThatCannotStartGiveNothingAtOnce) {
    const std::string missing = dir.path() + "/missing";
    const std::string plainFile = dir.write("plain", "#!/bin/sh\necho hi\n", 0644);
    const std::string noInterpreter = dir.write("no-interpreter", "echo hi\n", 0755);
    const std::string badInterpreter = dir.write("bad-interpreter", "#!/nonexistent/sh\necho hi\n", 0755);
    const std::string directory = dir.path();
    // Missing file, file without execute permission, script without a #! line, missing
    // interpreter, a directory and an empty path must each give nothing within a second.
    for (const std::string& path : {missing, plainFile, noInterpreter, badInterpreter, directory, std::string()}) {
        SCOPED_TRACE(path);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(run(path, {}, GENEROUS).has_value());
        EXPECT_LT(secondsSince(start), 1.0);
    }
    // A NUL cannot be passed to a program; cutting the text there would run something else.
    EXPECT_FALSE(run(std::string("/bin/true\0/x", 12), {}, GENEROUS).has_value());
    EXPECT_FALSE(run("/bin/echo", {std::string("a\0b", 3)}, GENEROUS).has_value());
}

struct TimeoutCase {
    const char* name;
    std::string script;  // may use $PIDFILE for a descendant to clean up, $MARKS for what it saw
    std::string out;
    int rc;
    double atLeast;     // seconds after which it may return
    std::string marks;  // what it saw before its end
};

TEST_F(RunnerTest, MisbehavingProgramsAreStoppedWithinTheBound) {
    // The limit is 0.3 s, so each run must return within 0.3 + 2.0 + 1.5 = 3.8 s.
    constexpr std::chrono::duration<double> limit{0.3};
    const TimeoutCase cases[] = {
        {"stops on SIGTERM", "printf partial; exec sleep 30", "partial", SIGTERM, limit.count(), ""},
        // Asked first, then killed: it saw the request and went on.
        {"ignores SIGTERM, killed after the grace period",
         "trap 'echo asked >> \"$MARKS\"' TERM; printf stubborn; while :; do sleep 0.05; done", "stubborn", SIGKILL,
         limit.count(), "asked\n"},
        {"a descendant holds the output open", "sleep 30 & echo $! > \"$PIDFILE\"; printf hi", "hi", 0, 0.0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pidFile = dir.path() + "/descendant.pid";
        const std::string marks = dir.path() + "/marks";
        // Removed before each case, so a mark left by an earlier case cannot satisfy this one;
        // cases with no marks expect an empty read.
        std::remove(marks.c_str());
        const std::string script =
            shellScript(dir, "prog", "PIDFILE='" + pidFile + "'\nMARKS='" + marks + "'\n" + c.script);
        const auto start = std::chrono::steady_clock::now();
        const auto result = run(script, {}, limit);
        const double took = secondsSince(start);

        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->out, c.out);
        EXPECT_EQ(result->rc, c.rc);
        // atLeast is the limit for the two cases that must be stopped, and 0 for the case whose
        // descendant holds the output open, which only has to finish within the upper bound.
        EXPECT_GE(took, c.atLeast);
        EXPECT_LE(took, limit.count() + GRACE_SECONDS + SLACK_SECONDS);
        EXPECT_EQ(test::readFile(marks), c.marks);

        // If the script recorded a descendant, it is killed and its pid file removed, so it does
        // not outlive the case and no stale pid is read by the next one.
        if (std::ifstream pidStream(pidFile); pidStream) {
            pid_t descendant = 0;
            if (pidStream >> descendant && descendant > 0) ::kill(descendant, SIGKILL);
            std::remove(pidFile.c_str());
        }
    }
}

TEST_F(RunnerTest, WhatTheProgramStartedEndsWithIt) {
    // A stand-in that ignores SIGTERM and leaves a sleeper behind, with and
    // without running past its limit; the sleeper holds no pipe of ours.
    const std::string pidFile = dir.path() + "/sleeper.pid";
    // $! is the pid of the background sleep, written to the file that the test reads after the
    // run.
    const std::string start = "sleep 100 >/dev/null 2>&1 & echo $! > '" + pidFile + "'\n";
    for (const std::string& rest : {std::string("trap '' TERM\nwhile :; do sleep 0.05; done"), std::string("exit 0")}) {
        SCOPED_TRACE(rest);
        ASSERT_TRUE(run(shellScript(dir, "prog", start + rest), {}, 0.3s).has_value());
        pid_t sleeper = 0;
        std::ifstream(pidFile) >> sleeper;
        ASSERT_GT(sleeper, 0);
        // Its new parent reaps it soon after it was killed.
        bool gone = false;
        // Polls up to 200 times at 10 ms, about 2 s in all; signal 0 only tests whether the pid
        // still exists.
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = ::kill(sleeper, 0) != 0;
            if (!gone) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone) << "sleeper " << sleeper << " outlived the run";
        if (!gone) ::kill(sleeper, SIGKILL);
    }
}

TEST_F(RunnerTest, NonPositiveLimitsStopTheProgramAtOnce) {
    const std::string script = shellScript(dir, "prog", "exec sleep 30");
    for (double seconds : {0.0, -1.0}) {
        SCOPED_TRACE(seconds);
        // A limit of 0 or -1 s still gives a result with status SIGTERM: the program is started
        // and then stopped at once, not refused.
        const auto result = run(script, {}, std::chrono::duration<double>(seconds));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->rc, SIGTERM);
    }
}

TEST_F(RunnerTest, RepeatedRunsLeaveNoDescriptorsOrProcesses) {
    const std::string normal = shellScript(dir, "normal", "echo out; echo err >&2");
    const std::string invalid = shellScript(dir, "invalid", "printf '\\377'; exit 1");
    const std::string slow = shellScript(dir, "slow", "exec sleep 30");
    const std::string missing = dir.path() + "/missing";
    const auto oneRound = [&] {
        EXPECT_TRUE(run(normal, {}, GENEROUS).has_value());
        EXPECT_TRUE(run(invalid, {}, GENEROUS).has_value());
        EXPECT_TRUE(run(slow, {}, 0.05s).has_value());
        EXPECT_FALSE(run(missing, {}, GENEROUS).has_value());
    };
    oneRound();  // lets the libraries settle their own descriptors first
    const std::size_t before = test::openDescriptorCount();
    // Each round has four kinds of run, so a descriptor leaked by any one kind would raise the
    // count by at least 25.
    for (int i = 0; i < 25; ++i) oneRound();
    EXPECT_EQ(test::openDescriptorCount(), before);
    EXPECT_EQ(test::childProcesses(), std::set<pid_t>{});
}

TEST_F(RunnerTest, ConcurrentRunsStayApart) {
    const std::string echo = shellScript(dir, "echo", "printf '%s' \"$1\"");
    // What a started program holds open; a descriptor of a concurrent run must never show up here.
    const std::string listDescriptors = shellScript(dir, "fds", "exec ls /proc/self/fd");
    // A run on its own gives the reference listing; every concurrent listing must match it
    // exactly.
    const auto alone = run(listDescriptors, {}, GENEROUS);
    ASSERT_TRUE(alone.has_value());

    constexpr int THREADS = 8;
    constexpr int RUNS = 12;
    std::vector<std::thread> threads;
    // One counter per thread, so no two threads write the same element and no lock is needed.
    std::vector<int> mismatches(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < RUNS; ++i) {
                // Words such as t3-7 are unique across all threads, so output crossed between runs
                // fails the comparison.
                const std::string word = "t" + std::to_string(t) + "-" + std::to_string(i);
                const auto echoed = run(echo, {word}, GENEROUS);
                const auto listed = run(listDescriptors, {}, GENEROUS);
                if (!echoed || echoed->out != word || echoed->rc != 0) ++mismatches[t];
                if (!listed || listed->out != alone->out) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(THREADS, 0));
}

TEST_F(RunnerTest, ProgramStartsWithDefaultSignalHandling) {
    // A caller that blocks or ignores SIGTERM must not pass that on: the program
    // would then outlive its limit until the kill.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigset_t previous;
    // SIGTERM is blocked on this thread and SIGPIPE ignored for the process during the two runs;
    // both are restored before the checks.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousAction {};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previousAction), 0);

    const auto result = run(shellScript(dir, "prog", "printf waiting; exec sleep 30"), {}, 0.2s);
    // The second run has grep read its own /proc status, giving the blocked and ignored masks that
    // a started program receives.
    const auto status = run("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, GENEROUS);

    sigaction(SIGPIPE, &previousAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->rc, SIGTERM);
    ASSERT_TRUE(status.has_value());
    std::istringstream lines(status->out);
    std::string label;
    std::string hex;
    int seen = 0;
    while (lines >> label >> hex) {
        SCOPED_TRACE(label);
        const unsigned long long mask = std::stoull(hex, nullptr, 16);
        // Each mask is hexadecimal with bit sig-1 for signal sig, so on Linux SIGTERM (15) is bit
        // 14 and SIGPIPE (13) is bit 12.
        for (int sig : {SIGTERM, SIGPIPE}) EXPECT_EQ(mask & (1ULL << (sig - 1)), 0U) << "signal " << sig;
        ++seen;
    }
    // Exactly the SigBlk and SigIgn lines must have been read, so an empty or unexpected output
    // cannot pass silently.
    EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace velm
