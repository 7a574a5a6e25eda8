/*
 * Tests the status record: the text forms of the overall level, the defaults of a fresh Snapshot,
 * how the computer name is chosen, and how the pretty host name is read from a machine-info file.
 * NameSourceOverride swaps the process-wide name source for the lifetime of one object, so a test
 * can fix the name a Snapshot picks up and have the previous source restored on exit. In the name
 * cases the hostname program is a generated shell script, or a path that does not exist.
 */
#include "probe/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "probe_support.h"
#include "process.h"

namespace velm {
namespace {

using test::shellScript;
using test::TempDir;

TEST(OverallTest, TextFormsMatchExactly) {
    // Round trip first: each level's text must read back as the same level.
    for (Overall o : {Overall::ok, Overall::warn, Overall::bad}) EXPECT_EQ(overallFromRaw(rawValue(o)), o);
    EXPECT_EQ(rawValue(Overall::ok), "ok");
    EXPECT_EQ(rawValue(Overall::warn), "warn");
    EXPECT_EQ(rawValue(Overall::bad), "bad");
    using namespace std::string_view_literals;
    // The literal "ok\0"sv keeps its NUL in a string_view of length 3, so a reader that stopped at
    // the NUL would wrongly accept it.
    for (std::string_view text : {"OK"sv, " ok"sv, "ok "sv, ""sv, "Warn"sv, "bad\n"sv, "okay"sv, "ok\0"sv}) {
        EXPECT_EQ(overallFromRaw(text), std::nullopt) << '"' << text << '"';
    }
}

// Replaces the process-wide name source for one test.
class NameSourceOverride {
public:
    // Copies the current source before replacing it; the destructor assigns that copy back, so the
    // swap lasts exactly as long as this object.
    explicit NameSourceOverride(ComputerNameSource replacement) : saved_(computerNameSource()) {
        computerNameSource() = std::move(replacement);
    }
    ~NameSourceOverride() { computerNameSource() = saved_; }
    NameSourceOverride(const NameSourceOverride&) = delete;
    NameSourceOverride& operator=(const NameSourceOverride&) = delete;

private:
    ComputerNameSource saved_;
};

TEST(SnapshotTest, DefaultRecordSaysNotReachable) {
    // The replacement returns a fixed name, so snap.computer can be compared exactly below.
    NameSourceOverride name({[] { return std::optional<std::string>("櫃台電腦"); }});
    // checkedAt must fall between two readings of the system clock taken around the construction.
    const auto before = std::chrono::system_clock::now();
    const Snapshot snap;
    const auto after = std::chrono::system_clock::now();

    EXPECT_EQ(snap.overall, Overall::bad);
    EXPECT_EQ(snap.headline, "無法連線");
    EXPECT_EQ(snap.detail, "");
    EXPECT_EQ(snap.ip, std::nullopt);
    EXPECT_EQ(snap.fqdn, std::nullopt);
    EXPECT_EQ(snap.computer, "櫃台電腦");
    EXPECT_FALSE(snap.sshOpen);
    EXPECT_EQ(snap.backendState, std::nullopt);
    EXPECT_EQ(snap.source, "none");
    EXPECT_GE(snap.checkedAt, before);
    EXPECT_LE(snap.checkedAt, after);
}

struct NameCase {
    const char* name;
    std::optional<std::string> pretty;
    std::optional<std::string> hostnameScript;  // nothing: the program does not exist
    std::string expected;
};

TEST(ComputerNameTest, PrettyNameThenHostnameProgramThenQuestionMark) {
    TempDir dir;
    const NameCase cases[] = {
        {"pretty name wins", "Lin's PC", "echo other", "Lin's PC"},
        {"empty pretty name counts as none", "", "echo box-1", "box-1"},
        {"hostname output trimmed", std::nullopt, "printf ' \\tbox-1 \\r\\n\\n'", "box-1"},
        {"inner spaces kept", std::nullopt, "echo 'front desk'", "front desk"},
        {"exit status ignored", std::nullopt, "echo box-2; exit 3", "box-2"},
        {"no output gives empty", std::nullopt, "exit 0", ""},
        {"invalid UTF-8 gives empty", std::nullopt, "printf 'box\\377\\n'", ""},
        {"program cannot start", std::nullopt, std::nullopt, "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComputerNameSource source;
        source.prettyName = [pretty = c.pretty] { return pretty; };
        source.hostnameProgram =
            c.hostnameScript ? shellScript(dir, "hostname", *c.hostnameScript) : dir.path() + "/no-such-program";
        EXPECT_EQ(computerName(source), c.expected);
    }
}

TEST(ComputerNameTest, DefaultSourceFallsBackToTheSystemHostname) {
    // Only meaningful where no pretty name is configured.
    if (prettyHostName()) GTEST_SKIP() << "this machine has a pretty host name";
    char name[256] = {};
    // One byte is held back, so the zeroed buffer stays NUL-terminated even when the host name
    // fills the rest.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(computerName(), name);
}

struct MachineInfoCase {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
};

TEST(PrettyHostNameTest, ReadsSystemdMachineInfo) {
    TempDir dir;
    const MachineInfoCase cases[] = {
        {"double quotes", "PRETTY_HOSTNAME=\"Lin's PC\"\n", "Lin's PC"},
        {"single quotes", "PRETTY_HOSTNAME='Front \"desk\"'\n", "Front \"desk\""},
        {"bare value", "PRETTY_HOSTNAME=Laptop\n", "Laptop"},
        {"escapes in double quotes", "PRETTY_HOSTNAME=\"Say \\\"hi\\\" \\\\o/\"\n", "Say \"hi\" \\o/"},
        {"escaped space in a bare value", "PRETTY_HOSTNAME=Front\\ desk\n", "Front desk"},
        {"Chinese name among other keys", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"櫃台電腦\"\nDEPLOYMENT=production\n",
         "櫃台電腦"},
        {"blanks around key and value", "  PRETTY_HOSTNAME = \"Spaced\"  \n", "Spaced"},
        {"CRLF line ends", "ICON_NAME=computer\r\nPRETTY_HOSTNAME=Win\r\n", "Win"},
        {"no final line end", "PRETTY_HOSTNAME=Last", "Last"},
        {"last assignment wins", "PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
        {"empty bare value", "PRETTY_HOSTNAME=\n", std::nullopt},
        {"empty quoted value", "PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"later empty value clears it", "PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=\n", std::nullopt},
        {"commented out", "# PRETTY_HOSTNAME=Old\n; PRETTY_HOSTNAME=Older\n", std::nullopt},
        {"other key with the same prefix", "PRETTY_HOSTNAME_X=Nope\nXPRETTY_HOSTNAME=Nope\n", std::nullopt},
        {"line without assignment", "PRETTY_HOSTNAME\n", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prettyHostName(dir.write("machine-info", c.content)), c.expected);
    }
    // A missing file and a directory in place of the file both read as no pretty name.
    EXPECT_EQ(prettyHostName(dir.path() + "/missing"), std::nullopt);
    EXPECT_EQ(prettyHostName(dir.path()), std::nullopt) << "a directory";
}

}  // namespace
}  // namespace velm
