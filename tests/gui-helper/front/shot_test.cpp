// shot runs /usr/sbin/screencapture: the real program is run inside a
// bubblewrap view whose /usr/sbin holds only a script double, so nothing on
// the host is touched. The time limit is tested in-process with a short limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "process.h"
#include "xvfb.h"

namespace velm::helper {
namespace {

using test::Captured;
using test::Launch;
using test::TempDir;

const std::string HELPER = test::binDir() + "/velm-gui-helper";
const std::string HINT = " (Screen Recording permission not granted?)\n";

// What the double left at `path`, or "<none>".
std::string fileOrNone(const std::string& path) { return test::exists(path) ? test::readFile(path) : "<none>"; }

// Records its arguments, working directory and one variable of its
// environment, writes to both streams, then runs `tail`.
std::string doubleScript(const std::string& tail) {
    return "#!/bin/sh\n"
           "printf '[%s]' \"$@\" > \"$VELM_REC/args\"\n"
           "pwd > \"$VELM_REC/cwd\"\n"
           "printf %s \"$VELM_MARK\" > \"$VELM_REC/env\"\n"
           "echo child-out\n"
           "echo child-err >&2\n" +
           tail + "\n";
}

class ShotCommand : public testing::Test {
protected:
    static void SetUpTestSuite() {
        Launch probe;
        probe.argv = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--tmpfs", "/usr/sbin", "--dev", "/dev",
                      "--proc", "/proc", "--", "/bin/true"};
        probe.timeout = std::chrono::seconds(10);
        const Captured r = test::runCaptured(probe);
        bwrapWorks = r.exitCode == 0;
        if (!bwrapWorks) bwrapProblem = r.err.empty() ? "exit " + std::to_string(r.exitCode) : r.err;
        // shot finds a display before it starts the program.
        x = new test::Xvfb(64, 48);
    }
    static void TearDownTestSuite() { delete x; }

    void SetUp() override {
        if (!bwrapWorks) GTEST_SKIP() << "bubblewrap cannot make a private /usr/sbin here: " << bwrapProblem;
        if (!x->ok()) GTEST_SKIP() << x->error();
    }

    // Runs the helper with `doubleBody` (mode `mode`) at /usr/sbin/screencapture,
    // or with no such file when `doubleBody` is empty.
    Captured shot(const std::vector<std::string>& words, const std::string& doubleBody, unsigned mode = 0755) {
        std::vector<std::string> argv = {"/usr/bin/bwrap", "--die-with-parent", "--ro-bind", "/", "/",
                                         "--tmpfs", "/usr/sbin"};
        if (!doubleBody.empty()) {
            const std::string script = tools.write("screencapture", doubleBody, mode);
            argv.insert(argv.end(), {"--ro-bind", script, "/usr/sbin/screencapture"});
        }
        argv.insert(argv.end(), {"--bind", work.path(), work.path(), "--dev", "/dev", "--proc", "/proc",
                                 "--chdir", work.path(), "--", HELPER});
        argv.insert(argv.end(), words.begin(), words.end());
        Launch launch;
        launch.argv = argv;
        launch.env = {{"VELM_REC", work.path()}, {"VELM_MARK", "inherited"}, {"DISPLAY", x->display()}};
        launch.timeout = std::chrono::seconds(20);
        return test::runCaptured(launch);
    }

    std::string recorded(const std::string& name) const { return fileOrNone(work.path() + "/" + name); }

    static inline bool bwrapWorks = false;
    static inline std::string bwrapProblem;
    static inline test::Xvfb* x = nullptr;
    TempDir tools;  // the double, outside the writable view
    TempDir work;   // the child's working directory and its records
};

TEST_F(ShotCommand, RunsScreencaptureWithFourArgumentsAndInheritsItsSetting) {
    const Captured r = shot({"shot", "-my shot;$HOME.png", "extra", "words"}, doubleScript("exit 0"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "child-out\nshot ok: -my shot;$HOME.png\n");
    EXPECT_EQ(r.err, "");  // what the child said is a reason only for a failure
    EXPECT_EQ(recorded("args"), "[-x][-t][png][-my shot;$HOME.png]");
    EXPECT_EQ(recorded("cwd"), work.path() + "\n");
    EXPECT_EQ(recorded("env"), "inherited");
}

TEST_F(ShotCommand, EchoesAPathWithALineBreakOnOneLine) {
    const Captured r = shot({"shot", "a\nb.png"}, doubleScript("exit 0"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "child-out\nshot ok: a\\nb.png\n");
    EXPECT_EQ(recorded("args"), "[-x][-t][png][a\nb.png]");
}

TEST_F(ShotCommand, TakesThePathFromAnArgsFileLine) {
    const std::string file = work.write("args", "shot\n relative path.png\n");
    const Captured r = shot({"--args-file", file}, doubleScript("exit 0"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "child-out\nshot ok:  relative path.png\n");
    EXPECT_EQ(recorded("args"), "[-x][-t][png][ relative path.png]");
}

TEST_F(ShotCommand, JudgesByExitStatusAloneAndGivesTheChildsReason) {
    struct Outcome {
        std::string tail;
        int exitCode;
        std::string err;
    };
    const std::vector<Outcome> outcomes = {
        {"exit 0", 0, ""},  // no file written, still a success
        {"exit 1", 1, "shot: screencapture exited 1 (child-err)\n"},
        {"exit 255", 1, "shot: screencapture exited 255 (child-err)\n"},
        // Ended by a signal: the signal's number.
        {"kill -KILL $$", 1, "shot: screencapture exited 9 (child-err)\n"},
        {"kill -TERM $$", 1, "shot: screencapture exited 15 (child-err)\n"},
        // The last line it wrote, without its own name in front.
        {"printf 'screencapture: cannot write x: No space left on device\\n\\n' >&2; exit 1", 1,
         "shot: screencapture exited 1 (cannot write x: No space left on device)\n"},
    };
    for (const auto& o : outcomes) {
        const Captured r = shot({"shot", "out.png"}, doubleScript(o.tail));
        EXPECT_EQ(r.exitCode, o.exitCode) << o.tail;
        EXPECT_EQ(r.err, o.err) << o.tail;
        EXPECT_EQ(r.out, o.exitCode == 0 ? "child-out\nshot ok: out.png\n" : "child-out\n") << o.tail;
    }
}

TEST_F(ShotCommand, NamesTheCauseWhenTheProgramCannotStart) {
    struct Broken {
        std::string body;
        unsigned mode;
        std::string cause;
    };
    const std::vector<Broken> broken = {
        {"", 0755, "No such file or directory"},
        {doubleScript("exit 0"), 0644, "Permission denied"},
        {"no interpreter line\n", 0755, "Exec format error"},
        {"#!/nonexistent/sh\n", 0755, "No such file or directory"},
    };
    for (const auto& b : broken) {
        const Captured r = shot({"shot", "out.png"}, b.body, b.mode);
        EXPECT_EQ(r.exitCode, 1) << b.cause;
        EXPECT_EQ(r.out, "") << b.cause;
        EXPECT_EQ(r.err, "shot: cannot launch screencapture: " + b.cause + "\n");
    }
    EXPECT_EQ(recorded("args"), "<none>");
}

TEST_F(ShotCommand, WithoutAPathStartsNothing) {
    const Captured r = shot({"shot"}, doubleScript("exit 0"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "shot: missing output path\n");
    EXPECT_EQ(recorded("args"), "<none>");
}

// The time limit, in-process with a short limit; die ends the process, so
// each run is a death test. The double writes its pid so the test can see it
// was reaped.
class ShotTimeLimit : public testing::Test {
protected:
    ShotSettings settings(const std::string& body) {
        ShotSettings s;
        s.program = dir.write("capture", body, 0755);
        s.limit = std::chrono::milliseconds(300);
        s.grace = std::chrono::milliseconds(300);
        return s;
    }

    void expectGone() const {
        const std::string pid = fileOrNone(dir.path() + "/pid");
        ASSERT_NE(pid, "<none>");
        errno = 0;
        EXPECT_EQ(kill(static_cast<pid_t>(std::stol(pid)), 0), -1) << "child " << pid << " still there";
        EXPECT_EQ(errno, ESRCH);
    }

    TempDir dir;
};

TEST_F(ShotTimeLimit, EndsAHungChildWithSigterm) {
    const auto s = settings("#!/bin/sh\necho $$ > " + dir.path() + "/pid\nexec sleep 30\n");
    EXPECT_EXIT(cmdShot({"out.png"}, s), testing::ExitedWithCode(1),
                "^shot: screencapture exited 15 \\(Screen Recording permission not granted\\?\\)\n$");
    expectGone();
}

TEST_F(ShotTimeLimit, KillsAChildThatIgnoresSigterm) {
    const auto s = settings("#!/bin/sh\necho $$ > " + dir.path() + "/pid\ntrap '' TERM\n"
                            "while :; do sleep 0.05; done\n");
    EXPECT_EXIT(cmdShot({"out.png"}, s), testing::ExitedWithCode(1),
                "^shot: screencapture exited 9 \\(Screen Recording permission not granted\\?\\)\n$");
    expectGone();
}

TEST_F(ShotTimeLimit, AChildWithinTheLimitSucceeds) {
    auto s = settings("#!/bin/sh\necho $$ > " + dir.path() + "/pid\nsleep 0.1\n");
    s.limit = std::chrono::seconds(10);
    testing::internal::CaptureStdout();
    cmdShot({"x.png"}, s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shot ok: x.png\n");
    expectGone();
}

}  // namespace
}  // namespace velm::helper
