/*
 * Tests loadClientInfo, which reads a JSON record from the path held in the global PUBLIC_INFO
 * into a ClientInfo. The fixture points that global at a file in a fresh temporary folder before
 * each test and restores the default path afterwards, so each test writes its own content and then
 * loads it. The cases cover a missing file, documents that cannot be used at all, type and key
 * mismatches that affect one field only, escapes, a size limit of one mebibyte, symbolic links,
 * and special files that must not hang the loader.
 */
#include "reports/client_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "process.h"

namespace velm {
namespace {

// Points PUBLIC_INFO into a fresh folder for each test and puts it back afterwards.
class ClientInfoTest : public ::testing::Test {
protected:
    // The path is set before any test body runs, so every loadClientInfo call in this suite reads
    // inside this test's own folder and never the default location.
    void SetUp() override { PUBLIC_INFO = dir.path() + "/client-info.json"; }
    // PUBLIC_INFO is process-wide state; putting the default back keeps later suites from reading
    // a path inside a folder that goes away with dir.
    void TearDown() override { PUBLIC_INFO = DEFAULT_PUBLIC_INFO; }
    // The file name matches the one SetUp put into PUBLIC_INFO; tests that point PUBLIC_INFO
    // elsewhere do not use this helper.
    void writeInfo(const std::string& content) const { dir.write("client-info.json", content); }

    test::TempDir dir;
};

// The result of a load that found nothing usable: the default product name and every other field
// empty.
void expectDefaults(const ClientInfo& info) {
    EXPECT_EQ(info.product, "dedaru");
    EXPECT_EQ(info.vendor, "");
    EXPECT_EQ(info.jobId, "");
    EXPECT_EQ(info.account, "");
    EXPECT_EQ(info.reportUrl, "");
}

// SetUp only names the file and nothing creates it, so this runs the path where the file is
// missing.
TEST_F(ClientInfoTest, MissingFileGivesDefaults) { expectDefaults(loadClientInfo()); }

TEST_F(ClientInfoTest, UnusableDocumentsGiveDefaults) {
    // A partly valid document still gives the full defaults. For example, the unterminated object
    // names a ProductName of x, yet product stays at the default, so no field is taken from a
    // document that fails as a whole.
    for (const char* content : {"", "[]", "null", "\"ProductName\"", "{\"ProductName\":\"x\"", "{} {}",
                                "{\"ProductName\":\"x\",}", "\xEF\xBB", "{\"ProductName\":\"\xFF\"}"}) {
        // The loop reuses one file, so the trace tags each failure with the document that caused
        // it.
        SCOPED_TRACE(content);
        writeInfo(content);
        expectDefaults(loadClientInfo());
    }
}

TEST_F(ClientInfoTest, FullRecordIsTakenAsWritten) {
    // Unknown members such as Extra, including nested arrays and null, are skipped. The escaped
    // slash in ReportUrl is resolved, which is why a plain slash is expected, and non-ASCII text
    // passes through unchanged.
    writeInfo(R"({"ProductName":"維修通","VendorName":"Velmora","JobId":" J-42 ","Account":"acct@example",)"
              R"("ReportUrl":"https://example.test/r?x=1\/2","Extra":[1,2,{"a":null}]})");
    ClientInfo info = loadClientInfo();
    EXPECT_EQ(info.product, "維修通");
    EXPECT_EQ(info.vendor, "Velmora");
    EXPECT_EQ(info.jobId, " J-42 ");  // blanks kept
    EXPECT_EQ(info.account, "acct@example");
    EXPECT_EQ(info.reportUrl, "https://example.test/r?x=1/2");
}

TEST_F(ClientInfoTest, EachFieldFallsBackOnItsOwn) {
    struct Case {
        const char* json;
        ClientInfo expected;
    };
    // Initialisers list the fields in the order product, vendor, jobId, account, reportUrl. A
    // whitespace-only product is kept while an empty one is refused, so the check is for
    // emptiness, not blankness.
    const Case cases[] = {
        // An empty product keeps the default; an empty vendor is taken.
        {R"({"ProductName":"","VendorName":""})", {"dedaru", "", "", "", ""}},
        {R"({"ProductName":"   "})", {"   ", "", "", "", ""}},
        // Numbers are not turned into text, and do not spoil the other fields.
        {R"({"ProductName":7,"JobId":42,"Account":"a"})", {"dedaru", "", "", "a", ""}},
        {R"({"VendorName":null,"JobId":true,"Account":["a"],"ReportUrl":{"u":"x"}})", {"dedaru", "", "", "", ""}},
        // Keys match case-sensitively.
        {R"({"productname":"p","JOBID":"j","jobId":"j","Jobid":"j","JobId ":"j"})", {"dedaru", "", "", "", ""}},
        // Escapes are resolved.
        {R"({"JobId":"a\"b\\c\u00e9\n"})", {"dedaru", "", "a\"b\\c\xC3\xA9\n", "", ""}},
        {"\xEF\xBB\xBF{\"JobId\":\"bom\"}", {"dedaru", "", "bom", "", ""}},
    };
    // The same file is overwritten for each case; every expected value is checked, so a field left
    // over from the previous case would show up as a failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        writeInfo(c.json);
        ClientInfo info = loadClientInfo();
        EXPECT_EQ(info.product, c.expected.product);
        EXPECT_EQ(info.vendor, c.expected.vendor);
        EXPECT_EQ(info.jobId, c.expected.jobId);
        EXPECT_EQ(info.account, c.expected.account);
        EXPECT_EQ(info.reportUrl, c.expected.reportUrl);
    }
}

// A record padded with a filler member to exactly `size` bytes.
std::string paddedRecord(std::size_t size) {
    // The head is 22 bytes and the tail 2, so paddedRecord(1 << 20) adds 1048552 filler bytes. The
    // size must be at least 24, or the unsigned subtraction wraps.
    std::string head = R"({"JobId":"big","Pad":")";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The boundary: exactly 1048576 bytes is read. One byte more gives the defaults even though JobId
// sits at the very start, so an oversized file is refused whole rather than cut short.
TEST_F(ClientInfoTest, ReadsAtMostOneMebibyte) {
    writeInfo(paddedRecord(1 << 20));
    EXPECT_EQ(loadClientInfo().jobId, "big");
    writeInfo(paddedRecord((1 << 20) + 1));
    expectDefaults(loadClientInfo());
}

TEST_F(ClientInfoTest, FollowsSymbolicLinkToRecord) {
    std::string target = dir.write("real.json", R"({"JobId":"linked"})");
    // PUBLIC_INFO itself becomes the link and real.json is its target.
    std::filesystem::create_symlink(target, PUBLIC_INFO);
    EXPECT_EQ(loadClientInfo().jobId, "linked");
}

// None of these may block or be read without bound: each must come back at once with the defaults.
TEST_F(ClientInfoTest, NonRegularFilesGiveDefaultsWithoutBlocking) {
    std::filesystem::create_directory(dir.path() + "/a-directory");
    // ASSERT stops the test if the FIFO cannot be made, since the loop below depends on it.
    // Nothing ever opens the FIFO for writing.
    ASSERT_EQ(mkfifo((dir.path() + "/a-fifo").c_str(), 0600), 0);
    for (std::string path : {dir.path() + "/a-directory", dir.path() + "/a-fifo", std::string("/dev/zero"),
                             std::string("/dev/null"), std::string("/dev/urandom")}) {
        SCOPED_TRACE(path);
        // PUBLIC_INFO is set directly here; TearDown still puts the default back.
        PUBLIC_INFO = path;
        expectDefaults(loadClientInfo());
    }
}

}  // namespace
}  // namespace velm
