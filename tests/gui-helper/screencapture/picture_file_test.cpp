// What root takes from the customer's side as a picture (PngCheck), and the
// file a picture goes into (OutputFile).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "files.h"
#include "picture.h"
#include "process.h"
#include "screencapture/output_file.h"
#include "screencapture/png_check.h"
#include "screencapture/png_out.h"

namespace velm::helper::screencapture {
namespace {

std::string bigEndian(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string chunk(const std::string& type, const std::string& data) {
    const std::string typed = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    return bigEndian(static_cast<std::uint32_t>(data.size())) + typed + bigEndian(static_cast<std::uint32_t>(crc));
}

// A picture as this program writes it, of `width` by `height`.
std::string png(int width, int height) {
    RgbImage image;
    image.width = width;
    image.height = height;
    image.rgb.assign(static_cast<std::size_t>(width) * height * 3, 0x7f);
    const int fd = memfd_create("png", MFD_CLOEXEC);
    EXPECT_TRUE(encodePng(image, fd).ok());
    std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return bytes;
}

struct Checked {
    bool taken;
    std::string why;  // of the refusal, or of finish
    std::string written;
};

Checked check(const std::string& bytes, std::size_t piece) {
    const int fd = memfd_create("out", MFD_CLOEXEC);
    PngCheck picture(fd);
    bool taken = true;
    for (std::size_t at = 0; at < bytes.size() && taken; at += piece) taken = picture.take(bytes.substr(at, piece));
    const Status whole = picture.finish();
    std::string written(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    pread(fd, written.data(), written.size(), 0);
    close(fd);
    return {taken, whole ? "" : whole.error(), written};
}

TEST(PictureFromTheCustomer, APngOfAScreenPassesWholeInAnyPieces) {
    const std::string picture = png(64, 48);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, picture.size()}) {
        const Checked c = check(picture, piece);
        EXPECT_TRUE(c.taken) << piece;
        EXPECT_EQ(c.why, "") << piece;
        EXPECT_EQ(c.written, picture) << piece;
    }
}

TEST(PictureFromTheCustomer, AnythingElseIsRefused) {
    const std::string good = png(4, 4);
    const std::size_t ihdrEnd = 8 + 25;
    const std::size_t iend = good.size() - 12;
    std::string damaged = good;
    damaged[ihdrEnd + 10] ^= 1;  // inside the first IDAT: its CRC no longer holds
    const std::string ihdr = good.substr(8, 25);
    std::string padded = good.substr(0, ihdrEnd);
    // A 1x1 picture whose data goes on far past what one pixel can take.
    std::string oneByOne = good.substr(0, 8) + chunk("IHDR", bigEndian(1) + bigEndian(1) + std::string("\x08\x02\0\0\0", 5));
    for (int i = 0; i < 64; ++i) oneByOne += chunk("IDAT", std::string(1024, 'z'));
    oneByOne += chunk("IEND", "");
    struct Case {
        const char* name;
        std::string bytes;
        std::string why;
    };
    const Case cases[] = {
        {"NotAPng", "GIF89a" + good.substr(6), "the picture is not a PNG"},
        {"DamagedData", damaged, "the picture is damaged"},
        {"AnotherChunk", good.substr(0, ihdrEnd) + chunk("tEXt", "Comment\0x") + good.substr(ihdrEnd),
         "the picture's chunks are not a screenshot's"},
        {"HeaderNotFirst", good.substr(0, 8) + chunk("IDAT", "x") + ihdr + good.substr(ihdrEnd),
         "the picture's chunks are not a screenshot's"},
        {"NoData", good.substr(0, ihdrEnd) + chunk("IEND", ""), "the picture ends too early"},
        {"GoesOnPastItsEnd", good + "more", "the picture goes on past its end"},
        {"CutShort", good.substr(0, iend), "the picture did not arrive whole"},
        {"NoScreensSize",
         good.substr(0, 8) + chunk("IHDR", bigEndian(MAX_SIDE + 1) + bigEndian(1) + std::string("\x08\x02\0\0\0", 5)),
         "the picture's size is no screen's"},
        {"Interlaced", good.substr(0, 8) + chunk("IHDR", bigEndian(4) + bigEndian(4) + std::string("\x08\x02\0\0\x01", 5)),
         "the picture is not a screenshot's kind of PNG"},
        {"LargerThanItsSizeAllows", oneByOne, "the picture is larger than its size allows"},
    };
    for (const Case& c : cases) {
        const Checked checked = check(c.bytes, 4096);
        EXPECT_EQ(checked.why, c.why) << c.name;
    }
}

// Our PNGs, read back by libpng as any viewer would, hold every pixel as it
// was: pictures of one row or column, noise that cannot be compressed (stored
// blocks), flat ones (fixed codes), rows compressed in one piece or joined
// from many; and root's check takes each whole.
TEST(PictureAsPng, EveryPixelComesBackAndRootTakesIt) {
    struct Case {
        int width, height, bands;
        const char* content;
    };
    std::vector<Case> cases = {
        {1, 1, 0, "noise"},    {1, 300, 0, "noise"},  {977, 1, 0, "gradient"}, {640, 480, 1, "gradient"},
        {640, 480, 2, "noise"}, {640, 480, 3, "flat"}, {333, 257, 7, "mixed"},   {50, 9, 9, "mixed"},
        {1920, 1080, 0, "mixed"}, {257, 200, 40, "gradient"}, {1000, 64, 32, "mixed"},
    };
    // Joins at every bit of a byte: a piece may end anywhere in its last one.
    for (int width = 100; width < 132; ++width) cases.push_back({width, 24, 2, width % 2 ? "gradient" : "mixed"});
    velm::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " in " + std::to_string(c.bands) +
                     " bands, " + c.content);
        RgbImage image;
        image.width = c.width;
        image.height = c.height;
        image.rgb.resize(static_cast<std::size_t>(c.width) * c.height * 3);
        std::uint32_t seed = 12345;
        for (std::size_t i = 0; i < image.rgb.size(); ++i) {
            seed = seed * 1664525 + 1013904223;
            const std::size_t pixel = i / 3, x = pixel % c.width, y = pixel / c.width;
            const std::string content = c.content;
            const bool noisy = content == "noise" || (content == "mixed" && (y / 8) % 2 == 0);
            image.rgb[i] = noisy ? static_cast<std::uint8_t>(seed >> 24)
                           : content == "flat" ? 0x7f
                                               : static_cast<std::uint8_t>(x + 2 * y + i % 3 * 40);
        }
        const std::string path = dir.path() + "/picture.png";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(encodePng(image, fd, c.bands).ok());
        close(fd);
        const auto back = velm::test::readPng(path);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, c.width);
        EXPECT_EQ(back->height, c.height);
        EXPECT_TRUE(back->rgb == image.rgb);
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const Checked checked = check(bytes, 65536);
        EXPECT_TRUE(checked.taken);
        EXPECT_EQ(checked.why, "");
    }
}

// Files made as root on behalf of the caller: every case runs in a folder
// of its own under a fresh one of root's.
class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of other users";
        chmod(dir_.path().c_str(), 0755);
    }
    std::string folder(const std::string& name, uid_t owner, mode_t mode) {
        const std::string path = dir_.path() + "/" + name;
        std::filesystem::create_directory(path);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    std::string write(const std::string& path, const std::optional<Account>& writer = std::nullopt) {
        auto file = OutputFile::create(path, writer);
        if (!file) return file.error();
        EXPECT_EQ(::write(file->fd(), "picture", 7), 7);
        const Status done = file->commit();
        return done ? "written" : done.error();
    }
    velm::test::TempDir dir_;
};

TEST_F(OutputFileTest, GoesOnlyWhereNoOtherUserCanSendIt) {
    const std::string others = folder("others", 1000, 0755);
    const std::string shared = folder("shared", 0, 0775);
    const std::string sticky = folder("sticky", 0, 01777);
    const std::string mine = folder("mine", 0, 0755);
    ASSERT_EQ(symlink(mine.c_str(), (sticky + "/roots-link").c_str()), 0);
    ASSERT_EQ(symlink(mine.c_str(), (sticky + "/users-link").c_str()), 0);
    ASSERT_EQ(lchown((sticky + "/users-link").c_str(), 1000, 1000), 0);
    EXPECT_EQ(write(others + "/s.png"), "another user may change the folder others");
    EXPECT_EQ(write(shared + "/s.png"), "another user may change the folder shared");
    EXPECT_EQ(write(sticky + "/users-link/s.png"), "the link users-link is another user's");
    EXPECT_EQ(write(sticky + "/roots-link/s.png"), "written");
    EXPECT_EQ(write(sticky + "/s.png"), "written");
    EXPECT_EQ(write(dir_.path() + "/nowhere/s.png"), "No such file or directory");
    // The user's own folder is theirs to write to, with the picture theirs.
    Account user;
    user.uid = user.gid = 1000;
    user.groups = {1000};
    EXPECT_EQ(write(others + "/s.png", user), "written");
    struct stat st {};
    ASSERT_EQ(stat((others + "/s.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000U);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(write(mine + "/s.png", user), "Permission denied");
}

TEST_F(OutputFileTest, AppearsWholeOrNotAtAll) {
    const std::string mine = folder("mine", 0, 0755);
    {
        auto file = OutputFile::create(mine + "/s.png", std::nullopt);
        ASSERT_TRUE(file.ok());
        ASSERT_EQ(::write(file->fd(), "half", 4), 4);
    }
    EXPECT_TRUE(std::filesystem::is_empty(mine));
    std::ofstream(mine + "/s.png") << "older picture";
    EXPECT_EQ(write(mine + "/s.png"), "written");
    EXPECT_EQ(velm::test::readFile(mine + "/s.png"), "picture");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mine), {}), 1);
}

}  // namespace
}  // namespace velm::helper::screencapture
