// The screencapture program against a private X server, and the real
// helper's `shot` failing at /usr/sbin/screencapture inside a bubblewrap view.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "picture.h"
#include "process.h"
#include "xvfb.h"

namespace {

using velm::test::Captured;
using velm::test::Launch;
using velm::test::Picture;
using velm::test::readFile;
using velm::test::readPng;
using velm::test::TempDir;
using velm::test::Xvfb;

const std::string CAPTURE = velm::test::binDir() + "/screencapture";
const std::string HELPER = velm::test::binDir() + "/velm-gui-helper";

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

bool isOneLine(const std::string& s) { return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1; }

Captured runWith(std::vector<std::string> argv, std::optional<std::string> display) {
    Launch l;
    l.argv = std::move(argv);
    l.env["DISPLAY"] = display;
    return velm::test::runCaptured(l);
}

Captured setRoot(const Xvfb& x, const std::string& colour) {
    return runWith({"/usr/bin/xsetroot", "-solid", colour}, x.display());
}

TEST(ScreenCapture, RefusesEveryOtherCommandLineAndWritesNothing) {
    TempDir dir;
    const std::string out = dir.path() + "/s.png";
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"-x", "-t", "png"},
        {"-x", "-t", "jpg", out},
        {"-t", "png", "-x", out},
        {"-x", "-t", "png", out, "extra"},
        {"-x", "-t", "png", ""},
        {"-X", "-t", "png", out},
    };
    for (auto args : lines) {
        args.insert(args.begin(), CAPTURE);
        auto r = runWith(args, std::nullopt);
        EXPECT_NE(r.exitCode, 0) << args.size();
        EXPECT_TRUE(isOneLine(r.err)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(ScreenCapture, WithoutADisplayFailsAndLeavesTheOldFile) {
    TempDir dir;
    const std::string out = dir.write("s.png", "old picture");
    for (std::optional<std::string> display : {std::optional<std::string>(), std::optional<std::string>(":64999")}) {
        // A view with no desktop to find: no logind, no processes but its own, no listening sockets.
        auto r = runWith({"/usr/bin/bwrap", "--ro-bind", "/", "/", "--tmpfs", "/run", "--bind", dir.path(), dir.path(), "--unshare-pid", "--unshare-net", "--proc", "/proc", "--dev", "/dev",
                          "--", CAPTURE, "-x", "-t", "png", out},
                         display);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind("screencapture: cannot open display: ", 0), 0u) << r.err;
        EXPECT_TRUE(isOneLine(r.err)) << r.err;
    }
    EXPECT_EQ(readFile(out), "old picture");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"s.png"});
}

TEST(ScreenCapture, WritesTheWholeScreenInItsRootColour) {
    struct Case {
        int width, height, depth;
        int tolerance;  // a 16-bit screen keeps 5 or 6 bits of a channel
    };
    for (const Case& c : {Case{320, 200, 24, 0}, Case{203, 101, 16, 8}}) {
        Xvfb x(c.width, c.height, c.depth);
        if (!x.ok()) GTEST_SKIP() << x.error();
        ASSERT_EQ(setRoot(x, "#336699").exitCode, 0);
        TempDir dir;
        const std::string out = dir.write("-odd name.png", "old");  // replaced whole
        chmod(out.c_str(), 0600);
        auto r = runWith({CAPTURE, "-x", "-t", "png", out}, x.display());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        auto pic = readPng(out);
        ASSERT_TRUE(pic) << "not a PNG";
        EXPECT_EQ(pic->width, c.width);
        EXPECT_EQ(pic->height, c.height);
        for (auto [px, py] : {std::pair{0, 0}, {c.width - 1, c.height - 1}, {c.width / 2, c.height / 3}}) {
            auto rgb = pic->at(px, py);
            EXPECT_NEAR(rgb[0], 0x33, c.tolerance) << px << "," << py << " depth " << c.depth;
            EXPECT_NEAR(rgb[1], 0x66, c.tolerance);
            EXPECT_NEAR(rgb[2], 0x99, c.tolerance);
        }
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"-odd name.png"}) << "a temporary file was left";
        // A picture of the customer's screen is for its owner alone, whatever the umask.
        struct stat st {};
        stat(out.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(ScreenCapture, TakesTheLongestFileNames) {
    Xvfb x(32, 32);
    if (!x.ok()) GTEST_SKIP() << x.error();
    TempDir dir;
    for (std::size_t length : {248u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".png";
        auto r = runWith({CAPTURE, "-x", "-t", "png", dir.path() + "/" + name}, x.display());
        EXPECT_EQ(r.exitCode, 0) << length << ": " << r.err;
        EXPECT_TRUE(readPng(dir.path() + "/" + name)) << length;
        std::filesystem::remove(dir.path() + "/" + name);
    }
    EXPECT_TRUE(entries(dir.path()).empty()) << "a temporary file was left";
}

TEST(ScreenCapture, WithoutSharedMemoryThePictureIsTheSame) {
    Xvfb shared(300, 90), plain(300, 90, 24, {"-extension", "MIT-SHM"});
    if (!shared.ok() || !plain.ok()) GTEST_SKIP() << shared.error() << plain.error();
    TempDir dir;
    // A small checked pattern, so a mix-up of rows, columns or channels shows.
    const std::string bitmap = dir.write("pattern.xbm",
                                         "#define p_width 4\n#define p_height 2\n"
                                         "static unsigned char p_bits[] = {\n 0x05, 0x0a };\n");
    std::vector<Picture> pictures;
    for (const Xvfb* x : {&shared, &plain}) {
        ASSERT_EQ(runWith({"/usr/bin/xsetroot", "-bitmap", bitmap, "-fg", "#ff8000", "-bg", "#0040c0"}, x->display())
                      .exitCode,
                  0);
        const std::string out = dir.path() + "/" + std::to_string(pictures.size()) + ".png";
        auto r = runWith({CAPTURE, "-x", "-t", "png", out}, x->display());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto pic = readPng(out);
        ASSERT_TRUE(pic);
        pictures.push_back(*pic);
    }
    EXPECT_TRUE(pictures[0].rgb == pictures[1].rgb);
    EXPECT_EQ(pictures[0].at(0, 0), (std::array<int, 3>{0xff, 0x80, 0x00}));
    EXPECT_EQ(pictures[0].at(1, 0), (std::array<int, 3>{0x00, 0x40, 0xc0}));
    EXPECT_EQ(pictures[0].at(1, 1), (std::array<int, 3>{0xff, 0x80, 0x00}));
}

TEST(ScreenCapture, UnwritablePlaceGivesOneLineNamingIt) {
    Xvfb x(64, 64);
    if (!x.ok()) GTEST_SKIP() << x.error();
    const std::string out = "/nonexistent-dir/s.png";
    auto r = runWith({CAPTURE, "-x", "-t", "png", out}, x.display());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "screencapture: cannot write " + out + ": No such file or directory\n");
}

// bubblewrap views: the host's file system read-only, /tmp shared (the X
// socket and the test's files live there), and a /usr/sbin of our own.
class InBubblewrap : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto r = velm::test::runCaptured({.argv = view({"/bin/true"}), .env = {}, .input = {},
                                          .timeout = std::chrono::seconds(10)});
        works_ = r.exitCode == 0;
        problem_ = r.err;
    }
    void SetUp() override {
        if (!works_) GTEST_SKIP() << "bubblewrap cannot make a private /usr/sbin here: " << problem_;
    }
    static std::vector<std::string> view(std::vector<std::string> command, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--tmpfs", "/usr/sbin",
                                         "--ro-bind", CAPTURE, "/usr/sbin/screencapture", "--dev", "/dev",
                                         "--proc", "/proc", "--bind", "/tmp", "/tmp"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }
    static inline bool works_ = false;
    static inline std::string problem_;
};

// The helper's `shot` of a desktop, from that path, is a row of the table
// over every desktop (desktops/commands_test.cpp). Without a display the
// helper says so and starts nothing.
TEST_F(InBubblewrap, AShotWithoutADisplaySaysSoInOneLine) {
    Xvfb x(32, 32);
    if (!x.ok()) GTEST_SKIP() << x.error();
    const std::string display = x.display();
    x.stop();
    TempDir dir;
    const auto r = runWith(view({HELPER, "shot", dir.path() + "/s.png"}, {"--unshare-pid", "--unshare-net", "--tmpfs", "/run"}),
                           display);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("shot: cannot open display: ", 0), 0u) << r.err;
    EXPECT_TRUE(isOneLine(r.err)) << r.err;
    EXPECT_FALSE(velm::test::exists(dir.path() + "/s.png"));
}

TEST_F(InBubblewrap, AFailedShotSaysWhyInOneLine) {
    Xvfb x(32, 32);
    if (!x.ok()) GTEST_SKIP() << x.error();
    TempDir dir;
    const std::string missing = dir.path() + "/no such folder/s.png";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {missing, "cannot write " + missing + ": No such file or directory"},
        {dir.path(), "cannot write " + dir.path() + ": Is a directory"},
        {"/usr/s.png", "cannot write /usr/s.png: Read-only file system"},  // the view's / is read-only
    };
    for (const auto& [path, reason] : cases) {
        const auto r = runWith(view({HELPER, "shot", path}), x.display());
        EXPECT_EQ(r.exitCode, 1) << path;
        EXPECT_EQ(r.err, "shot: screencapture exited 1 (" + reason + ")\n");
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
