/*
 * Tests the shared plumbing helpers: isValidUtf8 on well-formed and malformed byte strings,
 * UniqueFd ownership over a pipe from makePipe, the errno text that writeAll reports, and whether
 * Result holds a value or an Error.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include "common/output.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace velm {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedText) {
    EXPECT_TRUE(isValidUtf8(""));
    // The explicit length keeps the embedded NUL, which is valid UTF-8.
    EXPECT_TRUE(isValidUtf8(std::string("a\0b", 3)));
    EXPECT_TRUE(isValidUtf8("\xE5\x8F\xAF\xE4\xBB\xA5"));  // 可以
    // U+10FFFF is the highest code point, and the next one is among the rejected cases below.
    EXPECT_TRUE(isValidUtf8("\xF4\x8F\xBF\xBF"));          // U+10FFFF
    const struct {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"lone continuation byte", "\x80"},
        {"overlong two-byte slash", "\xC0\xAF"},
        {"overlong three-byte slash", "\xE0\x80\xAF"},
        {"UTF-16 surrogate", "\xED\xA0\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"five-byte form", "\xF8\x88\x80\x80\x80"},
        {"truncated at the end", "\xE6\x88"},
        {"byte FE", "\xFE"},
        {"stray byte after text", "a\xFF"},
    };
    for (const auto& c : bad) EXPECT_FALSE(isValidUtf8(c.bytes)) << c.name;
}

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
    Pipe p = makePipe();
    ASSERT_TRUE(p.read && p.write);
    EXPECT_EQ(::fcntl(p.read.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const int raw = p.write.get();
    UniqueFd moved(std::move(p.write));
    EXPECT_FALSE(p.write.valid());
    EXPECT_EQ(moved.get(), raw);
    moved.reset();
    // F_GETFD fails on a descriptor that is no longer open, which shows that reset closed it.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "not closed";
    // The reader sees end of file: no copy of the write end is left.
    char c;
    // read returns 0 only once every write end is closed, so the moved-from object must not still
    // hold one.
    EXPECT_EQ(::read(p.read.get(), &c, 1), 0);
}

TEST(WriteAll, ReportsWhyAWriteFailed) {
    // A write to a pipe with no reader raises SIGPIPE. Its default action would end the test
    // before writeAll could report EPIPE.
    setKnownSignalDispositions();
    // Every write to /dev/full fails with ENOSPC.
    const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    const Status toFull = writeAll(full.get(), "line\n");
    ASSERT_FALSE(toFull);
    EXPECT_EQ(toFull.error(), "No space left on device");

    Pipe p = makePipe();
    p.read.reset();
    const Status toClosed = writeAll(p.write.get(), "line\n");
    ASSERT_FALSE(toClosed) << "a write into a pipe with no reader passed";
    EXPECT_EQ(toClosed.error(), "Broken pipe");

    Pipe ok = makePipe();
    EXPECT_TRUE(writeAll(ok.write.get(), "line\n"));
    // The sixth byte stays zero after the 5-byte read, so EXPECT_STREQ can compare got as a C
    // string.
    char got[6] = {};
    EXPECT_EQ(::read(ok.read.get(), got, 5), 5);
    EXPECT_STREQ(got, "line\n");
}

TEST(Result, HoldsAValueOrAReason) {
    const Result<int> good = 4;
    const Result<int> bad = Error{"why"};
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 4);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "why");
}

}  // namespace
}  // namespace velm
