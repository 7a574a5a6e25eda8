/*
 * Tests snapshotJSON, which turns a Snapshot and a ClientInfo into a flat JSON object of twelve
 * members, and the two text forms prettyJSON and compactJSON. The cases fix the exact member set
 * and values, and they check that absent optional fields become empty strings and that ReportedAt
 * is whole seconds in UTC whatever the local zone. They also check that the pretty form is sorted,
 * indented and parses back, and that bytes which are not valid UTF-8 are replaced instead of
 * raising an exception. Records come from the shared samples in report_samples.h.
 */
#include "reports/report_json.h"

#include <gtest/gtest.h>

#include <vector>

#include "report_samples.h"

namespace velm {
namespace {

// The twelve member names in byte order: uppercase FQDN sorts before Headline, SshOpen before
// Status, and TailscaleIP before Type. Only the pretty-form test uses this list, to check line
// order.
const std::vector<std::string> SORTED_KEYS = {"Account",  "BackendState", "Computer", "FQDN",
                                              "Headline", "JobId",        "ReportedAt", "Source",
                                              "SshOpen",  "Status",       "TailscaleIP", "Type"};


// The record supplies Computer, TailscaleIP, FQDN, Status, Headline, BackendState, SshOpen, Source
// and ReportedAt. The client supplies JobId and Account, and Type is a constant. The sample's
// product, vendor and URL do not appear.
TEST(ReportJson, TwelveMembersFromRecordAndClient) {
    Snapshot snap = test::sampleSnapshot();
    snap.overall = Overall::warn;
    snap.headline = "連線異常";
    // With 999 ms added, the stored time still reads :59, so ReportedAt drops the fraction rather
    // than rounding it.
    snap.checkedAt += std::chrono::milliseconds(999);
    nlohmann::json report = snapshotJSON(snap, test::sampleInfo());
    EXPECT_EQ(report, nlohmann::json::parse(R"({
        "Type": "customer-status", "JobId": "J-42", "Computer": "店面電腦", "Account": "acct",
        "TailscaleIP": "100.101.102.103", "FQDN": "shop-mac.tail1234.ts.net", "Status": "warn",
        "Headline": "連線異常", "BackendState": "Running", "SshOpen": true, "Source": "cli",
        "ReportedAt": "2026-12-05T20:34:59Z"})"));
}

TEST(ReportJson, AbsentOptionalsAreEmptyStringsAndNothingIsLeftOut) {
    // A default Snapshot leaves every optional absent. Only checkedAt is set, to a known instant.
    Snapshot snap;
    snap.checkedAt = test::eveningInUTC();
    for (Overall overall : {Overall::ok, Overall::warn, Overall::bad}) {
        snap.overall = overall;
        nlohmann::json report = snapshotJSON(snap, ClientInfo{});
        // ASSERT rather than EXPECT, so a missing or extra member stops the case before the
        // per-member loop runs.
        ASSERT_EQ(report.size(), 12u);
        for (const auto& [key, value] : report.items()) {
            SCOPED_TRACE(key);
            // Every value is a string except SshOpen, which is a boolean. An absent optional
            // therefore becomes an empty string, never null.
            EXPECT_TRUE(key == "SshOpen" ? value.is_boolean() : value.is_string());
        }
        // Status is exactly rawValue(overall) for each of the three states.
        EXPECT_EQ(report["Status"], std::string(rawValue(overall)));
        EXPECT_EQ(report["TailscaleIP"], "");
        EXPECT_EQ(report["FQDN"], "");
        EXPECT_EQ(report["BackendState"], "");
        EXPECT_EQ(report["JobId"], "");
        EXPECT_EQ(report["Account"], "");
        EXPECT_EQ(report["SshOpen"], false);
        // Product, vendor, URL and detail stay out of the report.
        EXPECT_EQ(compactJSON(report).find("dedaru"), std::string::npos);
    }
}

TEST(ReportJson, JobIdGoesOutUnchanged) {
    ClientInfo info;
    // The value is not treated as a placeholder; it goes out as written.
    info.jobId = "n/a";
    EXPECT_EQ(snapshotJSON(test::sampleSnapshot(), info)["JobId"], "n/a");
}

TEST(ReportJson, ReportedAtIsWholeSecondsInUTC) {
    using std::chrono::milliseconds;
    struct Case {
        std::chrono::system_clock::time_point t;
        const char* text;
    };
    // The cases are 999 ms that stays in the same second, 1000 ms that moves to the next second,
    // and the epoch itself. One millisecond before the epoch gives 23:59:59 of the day before, so
    // times before the epoch are floored toward the past; truncating toward zero would give
    // 00:00:00.
    const Case cases[] = {
        {test::eveningInUTC(), "2026-12-05T20:34:59Z"},
        {test::eveningInUTC(milliseconds(999)), "2026-12-05T20:34:59Z"},
        {test::eveningInUTC(milliseconds(1000)), "2026-12-05T20:35:00Z"},
        {std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {std::chrono::system_clock::time_point{} - milliseconds(1), "1969-12-31T23:59:59Z"},
    };
    // The local zone puts the first instant on 6 December; the report keeps UTC.
    test::PinnedTimeZone tz("<+08>-8");
    // Each case is checked both on iso8601UTC directly and through snapshotJSON, so the two must
    // agree.
    for (const auto& c : cases) {
        EXPECT_EQ(iso8601UTC(c.t), c.text);
        Snapshot snap = test::sampleSnapshot();
        snap.checkedAt = c.t;
        EXPECT_EQ(snapshotJSON(snap, ClientInfo{})["ReportedAt"], c.text);
    }
}

TEST(ReportJson, PrettyFormIsSortedIndentedAndReadsBack) {
    nlohmann::json report = snapshotJSON(test::sampleSnapshot(), ClientInfo{"p", "v", "J/1", "a", "u"});
    std::string pretty = prettyJSON(report);
    ASSERT_FALSE(pretty.empty());
    // Without a trailing newline the split below ends on the closing brace; a trailing newline
    // would add an empty last line and break the lines.back() check.
    EXPECT_NE(pretty.back(), '\n');
    // One member per line, in sorted order, the Chinese text as it is.
    std::vector<std::string> lines;
    // The condition start <= size, together with end set to size when no newline is found, yields
    // one piece per newline plus one: 12 members plus two brace lines gives 14.
    for (std::size_t start = 0; start <= pretty.size();) {
        std::size_t end = pretty.find('\n', start);
        if (end == std::string::npos) end = pretty.size();
        lines.push_back(pretty.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 14u) << pretty;
    EXPECT_EQ(lines.front(), "{");
    EXPECT_EQ(lines.back(), "}");
    for (std::size_t i = 0; i < SORTED_KEYS.size(); ++i)
        EXPECT_EQ(lines[i + 1].rfind("  \"" + SORTED_KEYS[i] + "\": ", 0), 0u) << lines[i + 1];
    EXPECT_NE(pretty.find("\"Headline\": \"可以連線\""), std::string::npos);
    // The trailing comma shows SshOpen is not the last member; Status follows it in sorted order.
    EXPECT_NE(pretty.find("\"SshOpen\": true,"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(pretty), report);
    EXPECT_EQ(nlohmann::json::parse(compactJSON(report)), report);
    EXPECT_EQ(compactJSON(report).find('\n'), std::string::npos);
}

// Text from outside (a host name, say) may hold bytes that are not UTF-8; both forms
// still come out, with U+FFFD in their place, and read back.
TEST(ReportJson, InvalidUtf8IsReplacedNotThrown) {
    Snapshot snap = test::sampleSnapshot();
    // Concatenation with '\0' keeps the embedded NUL, which a single C string literal would end
    // at. The value also holds a control character and two bytes that are not valid UTF-8.
    snap.computer = std::string("pc\xFF\xC3(") + '\0' + "\x1F";
    nlohmann::json report = snapshotJSON(snap, ClientInfo{});
    for (const std::string& text : {prettyJSON(report), compactJSON(report)}) {
        nlohmann::json back = nlohmann::json::parse(text);
        // Each of the two bad bytes becomes one replacement character, while the parenthesis, the
        // NUL and the control character come back unchanged.
        EXPECT_EQ(back["Computer"], "pc\xEF\xBF\xBD\xEF\xBF\xBD(" + std::string(1, '\0') + "\x1F");
        EXPECT_EQ(back.size(), 12u);
    }
}

}  // namespace
}  // namespace velm
