/*
 * Tests runChild, which starts a program from an argument vector under ChildOptions and returns
 * either a result or the reason it could not start. The cases cover where each output stream goes,
 * the per-stream capture bound, the deadline ending a child by SIGTERM and then SIGKILL, killing a
 * whole process group, and the error text for a failed start. Each test writes a small shell
 * script into its own TempDir. TearDown then checks that runChild left no child of the test
 * process behind, whether running or unreaped.
 */
#include "common/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>

#include "process.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A 10 s limit is far beyond what these scripts need. The 300 ms grace keeps short the case where
// a child ignores SIGTERM and the run waits before sending SIGKILL.
ChildOptions quick() {
    ChildOptions o;
    o.limit = 10s;
    o.grace = 300ms;
    return o;
}

// True when `pid` names no process (or only one that is not ours to see).
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

pid_t readPid(const std::string& path) {
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

class ChildTest : public testing::Test {
protected:
    void TearDown() override {
        // Every child reaped: no zombie and nothing running is ours.
        errno = 0;
        // With WNOHANG, waitpid(-1) fails with ECHILD only when the process has no children at
        // all. A 0 would mean a child is still running, and a pid would mean a zombie that this
        // call then reaps.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    // Each call overwrites the same "prog" file, so a test holds at most one script at a time.
    std::string script(const std::string& body) { return dir.write("prog", "#!/bin/sh\n" + body + "\n", 0755); }

    TempDir dir;
};

struct StreamCase {
    const char* name;
    ChildStream out;
    ChildStream err;
    std::string wantOut;
    std::string wantErr;
};

TEST_F(ChildTest, StreamsGoWhereTheyAreAsked) {
    const StreamCase cases[] = {
        {"both captured apart", ChildStream::capture, ChildStream::capture, "to out\n", "to err\n"},
        {"error discarded", ChildStream::capture, ChildStream::discard, "to out\n", ""},
        {"output discarded", ChildStream::discard, ChildStream::capture, "", "to err\n"},
    };
    // The non-zero exit status checks that the status is reported the same way whatever happens to
    // the streams.
    const std::string prog = script("echo 'to out'; echo 'to err' >&2; exit 7");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = quick();
        o.out = c.out;
        o.err = c.err;
        const auto r = runChild({prog}, o);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out, c.wantOut);
        EXPECT_EQ(r->err, c.wantErr);
        EXPECT_EQ(r->status, 7);
        EXPECT_FALSE(r->signaled);
        EXPECT_FALSE(r->timedOut);
    }
}

TEST_F(ChildTest, InheritedStreamsAreTheCallers) {
    // The caller's standard output is a file here; the child writes into it.
    const std::string prog = script("printf inherited");
    // CaptureStdout points descriptor 1 at a file, so the inheriting child's output lands there
    // rather than in r->out.
    testing::internal::CaptureStdout();
    auto o = quick();
    o.out = ChildStream::inherit;
    const auto r = runChild({prog}, o);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "inherited");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "");
}

TEST_F(ChildTest, CaptureIsBoundedPerStream) {
    auto o = quick();
    o.err = ChildStream::capture;
    o.captureLimit = 1000;
    // 1001 bytes is one past the 1000-byte limit. The overflowed stream comes back empty rather
    // than cut short, while stderr stays within the limit and is kept whole.
    const auto r = runChild({script("head -c 1001 /dev/zero; printf small >&2")}, o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->outOverflowed);
    EXPECT_EQ(r->out, "");
    EXPECT_FALSE(r->errOverflowed);
    EXPECT_EQ(r->err, "small");
    EXPECT_EQ(r->status, 0);

    // Or only its end is kept, across reads.
    o.keepEnd = true;
    const auto tail = runChild({script("head -c 100000 /dev/zero; printf 'last line'")}, o);
    ASSERT_TRUE(tail);
    EXPECT_TRUE(tail->outOverflowed);
    ASSERT_EQ(tail->out.size(), 1000u);
    // The kept end is 1000 bytes: the last 991 of the zero bytes plus the 9 bytes of "last line".
    EXPECT_TRUE(tail->out.ends_with(std::string(991, '\0') + "last line"));
}

struct EndCase {
    const char* name;
    std::string body;
    int status;
    bool timedOut;
};

TEST_F(ChildTest, DeadlineEndsTheChildBySignal) {
    const EndCase cases[] = {
        {"stops on SIGTERM", "exec sleep 30", SIGTERM, true},
        {"ignores SIGTERM, killed", "trap '' TERM; while :; do sleep 0.05; done", SIGKILL, true},
        {"killed by itself", "kill -KILL $$", SIGKILL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = quick();
        // 200 ms is the deadline. The third case kills itself before it, so it is signaled but not
        // timed out, and status holds the signal number.
        o.limit = 200ms;
        const auto r = runChild({script(c.body)}, o);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->signaled);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->timedOut, c.timedOut);
    }
}

TEST_F(ChildTest, OwnGroupEndsWhatTheChildStarted) {
    // One descendant left running by a child that ends on its own, one by a
    // child that ignores SIGTERM; neither holds the output pipe.
    const std::string pidFile = dir.path() + "/descendant";
    // Each descendant sends its output to /dev/null, so only the group kill can end it; a closing
    // pipe cannot. The first script exits at once, and the second has to be killed at the
    // deadline.
    const std::string bodies[] = {
        "sleep 100 >/dev/null 2>&1 & echo $! > " + pidFile,
        "trap '' TERM; sleep 100 >/dev/null 2>&1 & echo $! > " + pidFile + "; while :; do sleep 0.05; done",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        auto o = quick();
        o.limit = 300ms;
        o.ownGroup = true;
        const auto r = runChild({script(body)}, o);
        ASSERT_TRUE(r);
        const pid_t descendant = readPid(pidFile);
        ASSERT_GT(descendant, 0);
        // Killed, and reaped by its adoptive parent soon after.
        for (int i = 0; i < 200 && !gone(descendant); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(gone(descendant)) << "descendant " << descendant << " outlived the call";
        // Cleanup runs only after a failure, so a leftover sleep does not outlive the test.
        if (!gone(descendant)) ::kill(descendant, SIGKILL);
    }
}

TEST_F(ChildTest, FailuresToStartSayWhy) {
    // Mode 0644 has no execute bit, so starting this file fails with EACCES.
    const std::string plain = dir.write("plain", "#!/bin/sh\n", 0644);
    const struct {
        std::vector<std::string> argv;
        std::string why;
    } cases[] = {
        {{dir.path() + "/missing"}, "No such file or directory"},
        {{plain}, "Permission denied"},
        {{"/bin/echo", std::string("a\0b", 3)}, "an argument contains a NUL character"},
        {{}, "no program given"},
    };
    for (const auto& c : cases) {
        const auto r = runChild(c.argv, quick());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.why);
    }
}

}  // namespace
}  // namespace velm
