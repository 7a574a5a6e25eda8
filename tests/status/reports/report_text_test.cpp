/*
 * Tests reportText, which renders a Snapshot and a ClientInfo as lines of plain text. The lines
 * are a heading with the product, the computer name, the status, the IP, an optional host name,
 * the remote login state, an optional job id, and the time of the check in the local zone to the
 * minute. Every test pins TZ with PinnedTimeZone because the time line follows the zone in force
 * at the call. The cases fix line order, when a line is dropped, how an absent value differs from
 * an empty one, that values go in untrimmed, and the zone arithmetic.
 */
#include "reports/report_text.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "report_samples.h"

namespace velm {
namespace {

TEST(ReportText, FullReportHasEightLinesInOrder) {
    // With UTC0 the time line is the UTC clock of the sample: 20:34:59 is written 20:34, with the
    // seconds dropped.
    test::PinnedTimeZone tz("UTC0");
    EXPECT_EQ(reportText(test::sampleSnapshot(), test::sampleInfo()),
              "【維修通】連線狀態回報\n"
              "電腦名稱:店面電腦\n"
              "連線狀態:可以連線\n"
              "IP 位址:100.101.102.103\n"
              "主機名稱:shop-mac.tail1234.ts.net\n"
              "遠端登入:已開啟\n"
              "案件編號:J-42\n"
              "回報時間:2026-12-05 20:34");
}

TEST(ReportText, SparseReportHasSixLines) {
    test::PinnedTimeZone tz("UTC0");
    Snapshot snap;
    snap.computer = "pc";
    snap.checkedAt = test::eveningInUTC();
    // With a default Snapshot the host-name and job lines disappear. The IP line shows its
    // placeholder and the login line its not-open wording, leaving six lines.
    EXPECT_EQ(reportText(snap, ClientInfo{}),
              "【dedaru】連線狀態回報\n"
              "電腦名稱:pc\n"
              "連線狀態:無法連線\n"
              "IP 位址:無\n"
              "遠端登入:未開啟\n"
              "回報時間:2026-12-05 20:34");
}

TEST(ReportText, AbsentAndEmptyOptionalsDiffer) {
    test::PinnedTimeZone tz("UTC0");
    struct Case {
        std::optional<std::string> ip, fqdn;
        std::string jobId;
        std::string ipLine;                // line 4
        std::optional<std::string> fqdnLine;
        std::optional<std::string> jobLine;
    };
    // An absent IP prints the placeholder, while an empty IP prints nothing after the label; the
    // placeholder text given as a real IP prints the same. The host line is dropped when the name
    // is absent or empty, but a single space still shows. The job line is dropped for an empty id
    // and for exactly n/a; N/A and padded versions are kept, so the match is case-sensitive and
    // untrimmed.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "", "IP 位址:無", std::nullopt, std::nullopt},
        {"", "", "n/a", "IP 位址:", std::nullopt, std::nullopt},
        {"100.64.0.1", "h", "N/A", "IP 位址:100.64.0.1", "主機名稱:h", "案件編號:N/A"},
        {"無", " ", " n/a", "IP 位址:無", "主機名稱: ", "案件編號: n/a"},
        {std::nullopt, std::nullopt, "n/a ", "IP 位址:無", std::nullopt, "案件編號:n/a "},
    };
    for (const auto& c : cases) {
        Snapshot snap = test::sampleSnapshot();
        snap.ip = c.ip;
        snap.fqdn = c.fqdn;
        ClientInfo info = test::sampleInfo();
        info.jobId = c.jobId;
        // Only the optional lines a case expects are appended, so a nullopt there means that line
        // must be missing entirely.
        std::string expected = "【維修通】連線狀態回報\n電腦名稱:店面電腦\n連線狀態:可以連線\n" + c.ipLine + "\n";
        if (c.fqdnLine) expected += *c.fqdnLine + "\n";
        expected += "遠端登入:已開啟\n";
        if (c.jobLine) expected += *c.jobLine + "\n";
        expected += "回報時間:2026-12-05 20:34";
        SCOPED_TRACE(c.ipLine + " / " + c.jobId);
        EXPECT_EQ(reportText(snap, info), expected);
    }
}

TEST(ReportText, ValuesAreInsertedAsTheyStand) {
    test::PinnedTimeZone tz("UTC0");
    Snapshot snap = test::sampleSnapshot();
    snap.computer = "  a\tb  ";
    snap.headline = "狀態不明()";
    ClientInfo info;
    info.product = "";  // only the loader refuses an empty product; the renderer takes what it is given
    std::string text = reportText(snap, info);
    // An empty product leaves the heading brackets with nothing between them.
    EXPECT_EQ(text.substr(0, text.find('\n')), "【】連線狀態回報");
    EXPECT_NE(text.find("\n電腦名稱:  a\tb  \n"), std::string::npos);
    EXPECT_NE(text.find("\n連線狀態:狀態不明()\n"), std::string::npos);
    // The last line ends without a newline.
    EXPECT_NE(text.back(), '\n');
}

// The time is the check's, in the zone TZ names at the time of the call, to the minute.
TEST(ReportText, TimeIsLocalToTheMinute) {
    struct Case {
        const char* tz;
        std::chrono::milliseconds extra;
        const char* line;
    };
    // Worked cases: <+08>-8 is eight hours east, so 20:34 becomes 04:34 the next day. <-05>5 gives
    // 15:34. Minus 20 hours gives 00:34 UTC, which is 14:34 the day before at ten hours west. 1001
    // ms carries the minute to 20:35, and adding 5:45 gives 02:20 the next day.
    const Case cases[] = {
        {"UTC0", std::chrono::milliseconds(999), "回報時間:2026-12-05 20:34"},
        {"<+08>-8", {}, "回報時間:2026-12-06 04:34"},       // next day east of UTC
        {"<-05>5", {}, "回報時間:2026-12-05 15:34"},
        {"<-10>10", std::chrono::hours(-20), "回報時間:2026-12-04 14:34"},
        {"<+0545>-5:45", std::chrono::milliseconds(1001), "回報時間:2026-12-06 02:20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        // The zone object lives inside the loop, so each pass restores TZ before the next case
        // sets its own.
        test::PinnedTimeZone tz(c.tz);
        Snapshot snap = test::sampleSnapshot();
        snap.checkedAt = test::eveningInUTC(c.extra);
        std::string text = reportText(snap, test::sampleInfo());
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.line);
    }
}

TEST(ReportText, NamedZoneFromTheZoneDatabase) {
    // A named zone is read from the zone database files, unlike the offset strings above, so the
    // test is skipped where those files are absent. The expected time matches the <+08>-8 case.
    if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Taipei"))
        GTEST_SKIP() << "no zone database (Debian package tzdata) for Asia/Taipei";
    test::PinnedTimeZone tz("Asia/Taipei");
    std::string text = reportText(test::sampleSnapshot(), test::sampleInfo());
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "回報時間:2026-12-06 04:34");
}

}  // namespace
}  // namespace velm
