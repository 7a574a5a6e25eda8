// The front end and every argument check, run as the real program with no
// display: each failure is one exact line on standard error, exit status 1,
// nothing on standard output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>

#include <string>
#include <vector>

#include "common/output.h"
#include "front_end.h"
#include "process.h"

namespace velm::helper {
namespace {

using test::Captured;
using test::Launch;
using test::TempDir;

const std::string HELPER = test::binDir() + "/velm-gui-helper";
const std::string USAGE_LINE =
    "usage: velm-gui-helper <shot|click|move|type|key> ...  (or --args-file <path>)\n";

Captured runHelper(const std::vector<std::string>& words, std::optional<std::string> display = std::nullopt) {
    Launch launch;
    // A view with no desktop to find: no logind, no processes but the helper, no listening sockets.
    launch.argv = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--tmpfs", "/run", "--unshare-pid", "--unshare-net",
                   "--proc", "/proc", "--dev", "/dev", "--", HELPER};
    launch.argv.insert(launch.argv.end(), words.begin(), words.end());
    launch.env = {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}};
    launch.timeout = std::chrono::seconds(10);
    return test::runCaptured(launch);
}

void expectFailure(const Captured& r, const std::string& line, const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(r.out, "");
}

std::string describe(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += "[" + w + "]";
    return s;
}

struct LineCase {
    std::vector<std::string> words;
    std::string err;
};

TEST(HelperCommandLine, AnswersEachFailureWithItsExactLine) {
    const std::vector<LineCase> cases = {
        {{}, USAGE_LINE},
        {{"--args-file"}, "unknown command: --args-file\n"},
        {{"Shot", "/tmp/x.png"}, "unknown command: Shot\n"},
        {{"KEY", "return"}, "unknown command: KEY\n"},
        {{"clicks", "1", "2"}, "unknown command: clicks\n"},
        {{""}, "unknown command: \n"},
        // Control characters in echoed words are escaped: the answer is one line.
        {{"move\n1"}, "unknown command: move\\n1\n"},
        {{"\r\t\x1b[2J\x7f\xc2\x9b"}, "unknown command: \\r\\t\\x1b[2J\\x7f\\u009b\n"},
        {{"key", "cmd+\x1b[31m"}, "key: unknown key \\x1b[31m\n"},
        {{"shot"}, "shot: missing output path\n"},

        {{"click"}, "click: need <x> <y> [left|right|double]\n"},
        {{"click", "1"}, "click: need <x> <y> [left|right|double]\n"},
        {{"click", "abc", "2"}, "click: need <x> <y> [left|right|double]\n"},
        {{"click", "1", ""}, "click: need <x> <y> [left|right|double]\n"},
        {{"click", " 1", "2"}, "click: need <x> <y> [left|right|double]\n"},
        {{"click", "1", "2 "}, "click: need <x> <y> [left|right|double]\n"},
        {{"click", "inf", "2"}, "click: need <x> <y> [left|right|double]\n"},
        {{"click", "1", "NaN"}, "click: need <x> <y> [left|right|double]\n"},
        {{"click", "1e400", "2"}, "click: need <x> <y> [left|right|double]\n"},
        {{"move"}, "move: need <x> <y>\n"},
        {{"move", "1"}, "move: need <x> <y>\n"},
        {{"move", "1,5", "2"}, "move: need <x> <y>\n"},
        {{"move", "1", "-infinity"}, "move: need <x> <y>\n"},

        {{"key"}, "key: need <spec> e.g. return, cmd+space\n"},
        {{"key", ""}, "key: empty spec\n"},
        {{"key", "+"}, "key: empty spec\n"},
        {{"key", "+++"}, "key: empty spec\n"},
        {{"key", "cmd"}, "key: unknown key cmd\n"},
        {{"key", "Super+A"}, "key: unknown modifier super\n"},
        {{"key", "a+b"}, "key: unknown modifier a\n"},
        {{"key", "super+hyper+a"}, "key: unknown modifier super\n"},
        {{"key", "cmd+F13"}, "key: unknown key f13\n"},
        {{"key", "cmd+shift+"}, "key: unknown key shift\n"},
        {{"key", "plus"}, "key: unknown key plus\n"},
        {{"key", "KP_Enter"}, "key: unknown key kp_enter\n"},

        // Arguments accepted, then no display to act on.
        {{"click", "1", "2"}, "click: cannot open display: no graphical session on seat0\n"},
        {{"click", "1e2", "0x10", "RIGHT", "extra"}, "click: cannot open display: no graphical session on seat0\n"},
        {{"move", "-5", "20.5"}, "move: cannot open display: no graphical session on seat0\n"},
        {{"move", "0x1p-2", "+3", "extra"}, "move: cannot open display: no graphical session on seat0\n"},
        {{"key", "Cmd+Space"}, "key: cannot open display: no graphical session on seat0\n"},
        {{"key", "cmd++a"}, "key: cannot open display: no graphical session on seat0\n"},
        {{"key", "fn+f12"}, "key: cannot open display: no graphical session on seat0\n"},
        {{"type"}, "type: cannot open display: no graphical session on seat0\n"},
        {{"type", "hello", "world"}, "type: cannot open display: no graphical session on seat0\n"},
    };
    for (const auto& c : cases) expectFailure(runHelper(c.words), c.err, describe(c.words));
}

TEST(HelperCommandLine, ADisplayNobodyServesIsNoDisplay) {
    for (const std::string display : {"", ":65000", "unix:/nonexistent/socket"}) {
        expectFailure(runHelper({"move", "1", "2"}, display), "move: cannot open display: no graphical session on seat0\n", display);
        expectFailure(runHelper({"key", "return"}, display), "key: cannot open display: no graphical session on seat0\n", display);
    }
}

TEST(HelperCommandLine, WritesAFailureLineInOneWrite) {
    const std::string strace = "/usr/bin/strace";
    if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << strace << " to watch the writes";
    TempDir dir;
    const std::string trace = dir.path() + "/trace";
    const std::vector<std::vector<std::string>> failures = {
        {}, {"bogus"}, {"--args-file", dir.path()}, {"click", "x", "1"}, {"key", "cmd+f13"}, {"type"}, {"shot"},
    };
    for (const auto& words : failures) {
        Launch launch;
        launch.argv = {strace, "-qq", "-e", "trace=write,writev,pwrite64,pwritev", "-o", trace, HELPER};
        launch.argv.insert(launch.argv.end(), words.begin(), words.end());
        // LeakSanitizer cannot run under ptrace and would add lines of its own.
        launch.env = {{"DISPLAY", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        const Captured r = test::runCaptured(launch);
        ASSERT_EQ(r.exitCode, 1) << describe(words) << r.err;
        std::ifstream in(trace);
        std::vector<std::string> writes;
        for (std::string line; std::getline(in, line);) writes.push_back(line);
        ASSERT_EQ(writes.size(), 1u) << describe(words);
        EXPECT_EQ(writes[0].rfind("write(2, \"", 0), 0u) << writes[0];
        const auto bytes = std::to_string(r.err.size());
        // The whole line asked for, and all of it written.
        EXPECT_NE(writes[0].find(", " + bytes + ")"), std::string::npos) << writes[0];
        EXPECT_TRUE(writes[0].ends_with("= " + bytes)) << writes[0];
    }
}

// A success line that never reaches its reader is a failure: exit status 1
// with the reason on standard error. Each run is a death test, with standard
// output pointed at a full device, a pipe with no reader, or nothing.
TEST(HelperOutput, AResultLineThatCannotBeWrittenIsAFailure) {
    const struct {
        const char* name;
        std::function<void()> redirect;
        const char* why;
    } cases[] = {
        {"full device", [] { dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO); }, "No space left on device"},
        {"reader gone",
         [] {
             int ends[2];
             if (pipe(ends) == 0) {
                 close(ends[0]);
                 dup2(ends[1], STDOUT_FILENO);
             }
         },
         "Broken pipe"},
        {"closed", [] { close(STDOUT_FILENO); }, "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                velm::setKnownSignalDispositions();
                c.redirect();
                note("move ok: 1.0 2.0");
                std::exit(0);
            },
            testing::ExitedWithCode(1), std::string("^cannot write the result: ") + c.why + "\n$");
    }
}

TEST(HelperCommandLine, EchoesTheCommandWordByteForByte) {
    // Not UTF-8 and not lower-cased: the word comes back exactly as given.
    const std::string word = "Cl\xC3\x8F" "ck\xFF";
    expectFailure(runHelper({word}), "unknown command: " + word + "\n", "raw bytes");
}

// An args file holding `content`, the command line naming it, and the result.
struct FileCase {
    std::string content;
    std::string err;
};

TEST(HelperArgsFile, SplitsAtLineFeedsOnly) {
    const std::vector<FileCase> cases = {
        {"", USAGE_LINE},
        {"\n", "unknown command: \n"},
        {"Shot\n/tmp/x.png\n", "unknown command: Shot\n"},
        // CRLF: the carriage return stays on the command word.
        {"key\r\nreturn\r\n", "unknown command: key\\r\n"},
        // One trailing empty piece goes, the one before it stays.
        {"key\n", "key: need <spec> e.g. return, cmd+space\n"},
        {"key\n\n", "key: empty spec\n"},
        {"key\n\n\n", "key: empty spec\n"},
        // No final line feed.
        {"key\nsuper+a", "key: unknown modifier super\n"},
        // Lines are verbatim: a leading space makes a coordinate not a number.
        {"move\n 100\n200\n", "move: need <x> <y>\n"},
        {"move\n100\n200\t\n", "move: need <x> <y>\n"},
        {std::string("move\n1\0", 7) + "\n2\n", "move: need <x> <y>\n"},
        {"click\n100\n200\nright\n", "click: cannot open display: no graphical session on seat0\n"},
        {"key\nCmd+Shift+4\n", "key: cannot open display: no graphical session on seat0\n"},
        // A space inside a line stays inside the argument.
        {"key\ncmd space\n", "key: unknown key cmd space\n"},
        // The file is not resolved again.
        {"--args-file\n/dev/null\n", "unknown command: --args-file\n"},
        // Valid UTF-8 beyond ASCII is fine.
        {"\xE6\x88\xAA\xE5\x9C\x96\n", "unknown command: \xE6\x88\xAA\xE5\x9C\x96\n"},
        // A path the child would see cut short at the NUL is refused before any start.
        {std::string("shot\nx\0.png\n", 12), "shot: cannot launch screencapture: the output path contains a NUL character\n"},
    };
    TempDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = dir.write("args-" + std::to_string(i), cases[i].content);
        expectFailure(runHelper({"--args-file", path}), cases[i].err, "file: " + cases[i].content);
        // Words after the path have no effect.
        expectFailure(runHelper({"--args-file", path, "shot", "extra"}), cases[i].err,
                      "trailing words, file: " + cases[i].content);
    }
}

TEST(HelperArgsFile, RejectsWhatCannotBeReadAsUtf8) {
    TempDir dir;
    const std::vector<std::string> unreadable = {
        dir.write("latin1", "type\ncaf\xE9\n"),
        dir.write("overlong", "type\n\xC0\xAF\n"),
        dir.write("surrogate", "type\n\xED\xA0\x80\n"),
        dir.write("beyond", "type\n\xF4\x90\x80\x80\n"),
        dir.write("truncated", "type\n\xE6\x88"),
        dir.write("with space/args file", "key\n\xFF"),
        dir.path(),                      // a directory
        dir.path() + "/does-not-exist",  // nothing there
        dir.path() + "/latin1/below-a-file",
        "",
    };
    for (const auto& path : unreadable)
        expectFailure(runHelper({"--args-file", path}), "cannot read args-file: " + path + "\n", path);

    // Not readable for lack of permission (root reads anything, so only as a user).
    if (geteuid() != 0) {
        const std::string locked = dir.write("locked", "key\nreturn\n", 0200);
        expectFailure(runHelper({"--args-file", locked}), "cannot read args-file: " + locked + "\n", locked);
    }
}

TEST(HelperArgsFile, ReadsOnlyARegularFileOfBoundedSize) {
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO nobody writes to, endless devices, and a file past the limit.
    const std::string big = dir.write("big", "key\nreturn\n");
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(ARGS_FILE_MAX_BYTES) + 1), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"), big})
        expectFailure(runHelper({"--args-file", path}), "cannot read args-file: " + path + "\n", path);
    // Up to the limit is fine.
    const std::string full = dir.write("full", "key\nreturn\n");
    ASSERT_EQ(truncate(full.c_str(), static_cast<off_t>(ARGS_FILE_MAX_BYTES)), 0);
    expectFailure(runHelper({"--args-file", full}), "key: cannot open display: no graphical session on seat0\n", "at the limit");
}

TEST(HelperArgsFile, LinesBecomeArgumentsVerbatim) {
    struct Split {
        std::string text;
        std::vector<std::string> args;
    };
    const std::vector<Split> cases = {
        {"", {}},
        {"\n", {""}},
        {"type\nhello world\n", {"type", "hello world"}},
        {"type\na\n\n", {"type", "a", ""}},
        {"type\na\n\n\n", {"type", "a", "", ""}},
        {"type\r\n  x\t\r\n", {"type\r", "  x\t\r"}},
        {"no final line feed", {"no final line feed"}},
        {"\n\nx", {"", "", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitArgsLines(c.text), c.args) << c.text;
}

}  // namespace
}  // namespace velm::helper
