// `velm-status --check`, the real program at its real fixed paths, inside a
// private file-system and network view: stand-ins for `tailscale` at the
// candidate paths, the client record at its fixed path, addresses on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_tailscale.h"
#include "probe/assessment.h"
#include "process.h"
#include "reports/client_info.h"
#include "sandbox.h"

namespace velm {
namespace {

using std::chrono::system_clock;

const std::vector<std::string> SORTED_KEYS = {"Account",  "BackendState", "Computer",   "FQDN",
                                              "Headline", "JobId",        "ReportedAt", "Source",
                                              "SshOpen",  "Status",       "TailscaleIP", "Type"};

const std::string CLIENT_INFO =
    R"({"ProductName":"維修通","VendorName":"Velmora","JobId":"J-2026-0042","Account":"shop@example.test",)"
    R"("ReportUrl":"https://reports.example.test/status"})";

std::string velmStatus() { return test::binDir() + "/velm-status"; }

// What stands at one candidate path.
struct StandIn {
    bool compiled = false;  // velm-fake-tailscale; otherwise a shell script
    std::string document;
    int exitCode = 0;
};

const StandIn COMPILED{true, "", 0};

StandIn script(std::string document, int exitCode = 0) { return {false, std::move(document), exitCode}; }

// A script that answers only `status --json`, like the real program's status command.
std::string scriptText(const StandIn& s) {
    EXPECT_EQ(s.document.find('\''), std::string::npos);
    return "#!/bin/sh\n[ \"$*\" = 'status --json' ] || exit 64\nprintf '%s' '" + s.document + "'\nexit " +
           std::to_string(s.exitCode) + "\n";
}

// The view every check runs in: the candidates given (and no other), the client
// record (or nothing) at its fixed path, no pretty host name, host name "velm-sandbox".
class CheckView {
public:
    CheckView(std::optional<StandIn> first, std::optional<StandIn> second, std::optional<std::string> clientInfo) {
        std::vector<std::string> candidates = defaultTailscaleCandidates();
        EXPECT_GE(candidates.size(), 2u);
        const std::optional<StandIn>* wanted[] = {&first, &second};
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const std::optional<StandIn>* standIn = i < 2 ? wanted[i] : nullptr;
            if (!standIn || !*standIn) box.hide(candidates[i]);
            else if ((*standIn)->compiled) box.bind(test::binDir() + "/velm-fake-tailscale", candidates[i]);
            else box.put(candidates[i], scriptText(**standIn), 0755);
        }
        box.hide("/etc/machine-info");
        if (clientInfo) box.put(DEFAULT_PUBLIC_INFO, *clientInfo);
    }

    test::Captured run(std::vector<std::string> arguments = {"--check"}, const std::string& argv0 = "") {
        arguments.insert(arguments.begin(), velmStatus());
        // The check needs no display and reads no configuration from the environment;
        // the local zone is set far from UTC to show that the report's time is UTC.
        test::Launch launch;
        launch.argv = arguments;
        launch.env = {{"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      {"QT_QPA_PLATFORM", std::nullopt},
                      {"TZ", "Asia/Taipei"}};
        launch.timeout = std::chrono::seconds(60);
        before = system_clock::now();
        test::Captured r = box.run(launch, argv0);
        after = system_clock::now();
        return r;
    }

    test::Sandbox box;
    system_clock::time_point before, after;
};

// The instant of a text of exactly the form 2026-12-05T20:34:59Z, or nothing.
std::optional<system_clock::time_point> parseUtc(const std::string& text) {
    std::tm tm{};
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return std::nullopt;
    char canonical[32];
    std::snprintf(canonical, sizeof canonical, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year, tm.tm_mon, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (text != canonical) return std::nullopt;  // widths, padding, nothing before or after
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return system_clock::from_time_t(timegm(&tm));
}

// Checks the form of the check's output (one pretty-printed object of the twelve
// members in sorted order, one final line feed, nothing on standard error) and
// returns the report.
nlohmann::json reportOf(const test::Captured& r, const CheckView& view) {
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.size() >= 3 && r.out.compare(r.out.size() - 3, 3, "\n}\n") == 0) << r.out;
    auto ordered = nlohmann::ordered_json::parse(r.out, nullptr, false);  // trailing text fails the parse
    if (ordered.is_discarded()) {
        ADD_FAILURE() << "not one JSON object:\n" << r.out << r.err;
        return nlohmann::json::object();
    }
    EXPECT_TRUE(ordered.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered.items()) {
        keys.push_back(key);
        EXPECT_TRUE(key == "SshOpen" ? value.is_boolean() : value.is_string()) << key;
    }
    EXPECT_EQ(keys, SORTED_KEYS);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 14) << "one member per line:\n" << r.out;

    nlohmann::json report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report.value("Type", ""), "customer-status");
    EXPECT_EQ(report.value("Computer", ""), "velm-sandbox");
    std::string at = report.value("ReportedAt", "");
    std::optional<system_clock::time_point> when = parseUtc(at);
    EXPECT_TRUE(when) << "ReportedAt " << at;
    if (when) {
        EXPECT_GE(*when, std::chrono::floor<std::chrono::seconds>(view.before)) << at;
        EXPECT_LE(*when, view.after) << at;
    }
    return report;
}

struct Expected {
    int exitCode;
    std::string status, source, headline, backendState, ip, fqdn;
    bool sshOpen = false;
};

struct CheckCase {
    const char* name;
    std::optional<StandIn> first, second;
    std::vector<std::string> addresses;  // on loopback of the private network
    bool sshListening;
    Expected expected;
};

const std::string RUNNING_ONLINE_IP = "100.101.102.103";
const std::string RUNNING_ONLINE_NAME = "velm-test.tail0a1b2c.ts.net";

const CheckCase CHECK_CASES[] = {
    {"RunningAndOnline", COMPILED, std::nullopt, {}, true,
     {0, "ok", "cli", "可以連線", "Running", RUNNING_ONLINE_IP, RUNNING_ONLINE_NAME, true}},
    {"Stopped", script(R"({"BackendState":"Stopped","Self":{"Online":true,"TailscaleIPs":["100.70.0.5"]}})"),
     std::nullopt, {}, false,
     {1, "bad", "cli", "服務已停止", "Stopped", "100.70.0.5", ""}},
    {"RunningButOffline",
     script(R"({"BackendState":"Running","Self":{"Online":false,"DNSName":"shop.ts.net","TailscaleIPs":["100.70.0.6"]}})"),
     std::nullopt, {}, true,
     {0, "warn", "cli", "連線異常", "Running", "100.70.0.6", "shop.ts.net", true}},
    {"OnlyAtSecondCandidate", std::nullopt, COMPILED, {}, false,
     {0, "ok", "cli", "可以連線", "Running", RUNNING_ONLINE_IP, RUNNING_ONLINE_NAME}},
    {"FirstCandidateFails", script(R"({"BackendState":"Stopped"})", 1), COMPILED, {}, false,
     {0, "ok", "cli", "可以連線", "Running", RUNNING_ONLINE_IP, RUNNING_ONLINE_NAME}},
    {"NoProgramNoInterface", std::nullopt, std::nullopt, {"10.1.2.3/8", "100.128.0.1/32"}, false,
     {1, "bad", "none", "無法連線", "", "", ""}},
    {"InterfaceFallback", std::nullopt, std::nullopt, {"10.1.2.3/8", "100.100.1.2/32"}, true,
     {0, "warn", "interface", "應可連線(未完全確認)", "", "100.100.1.2", "", true}},
    {"UnusableAnswerFallsBackToInterface", script(R"({"BackendState":5})"), script("not json"),
     {"100.127.255.254/32"}, false,
     {0, "warn", "interface", "應可連線(未完全確認)", "", "100.127.255.254", ""}},
    {"UnknownStateWord", script(R"({"BackendState":"running","Self":[]})"), COMPILED, {}, false,
     {0, "warn", "cli", "狀態不明(running)", "running", "", ""}},
};

// Every test here needs the sandbox, and skips with the reason when none can be made.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = test::Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    }
};

class CheckEndToEnd : public SandboxTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckEndToEnd, ReportAndExitStatus) {
    const CheckCase& c = GetParam();
    CheckView view(c.first, c.second, CLIENT_INFO);
    for (const auto& cidr : c.addresses) view.box.addAddress(cidr);
    if (c.sshListening) view.box.listenTcp(22);
    test::Captured r = view.run();
    nlohmann::json report = reportOf(r, view);
    const Expected& e = c.expected;
    EXPECT_EQ(r.exitCode, e.exitCode);
    EXPECT_EQ(report.value("Status", "?"), e.status);
    EXPECT_EQ(report.value("Source", "?"), e.source);
    EXPECT_EQ(report.value("Headline", "?"), e.headline);
    EXPECT_EQ(report.value("BackendState", "?"), e.backendState);
    EXPECT_EQ(report.value("TailscaleIP", "?"), e.ip);
    EXPECT_EQ(report.value("FQDN", "?"), e.fqdn);
    EXPECT_EQ(report.value("SshOpen", !e.sshOpen), e.sshOpen);
    EXPECT_EQ(report.value("JobId", "?"), "J-2026-0042");
    EXPECT_EQ(report.value("Account", "?"), "shop@example.test");
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckEndToEnd, ::testing::ValuesIn(CHECK_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

// However the client record is spoiled, the check still reports, with empty job and account.
class CheckClientRecord : public SandboxTest {
protected:
    void expectEmptyRecord(CheckView& view) {
        test::Captured r = view.run();
        nlohmann::json report = reportOf(r, view);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(report.value("Status", "?"), "ok");
        EXPECT_EQ(report.value("JobId", "?"), "");
        EXPECT_EQ(report.value("Account", "?"), "");
    }
};

TEST_F(CheckClientRecord, MissingBrokenOrWrongKindGivesEmptyFields) {
    struct Variant {
        const char* name;
        std::optional<std::string> content;
    };
    const Variant variants[] = {
        {"missing", std::nullopt},
        {"broken", R"({"JobId":"J-1","Account":)"},
        {"array", R"([{"JobId":"J-1"}])"},
        {"wrong types", R"({"JobId":42,"Account":null})"},
        {"over one mebibyte", R"({"JobId":"J-1","Account":"a","Pad":")" + std::string(1 << 20, ' ') + "\"}"},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        CheckView view(COMPILED, std::nullopt, v.content);
        expectEmptyRecord(view);
    }
}

TEST_F(CheckClientRecord, DirectoryOrFifoAtThePathDoesNotStopTheCheck) {
    {
        SCOPED_TRACE("directory");
        CheckView view(COMPILED, std::nullopt, std::nullopt);
        view.box.makeDir(DEFAULT_PUBLIC_INFO);
        expectEmptyRecord(view);
    }
    {
        SCOPED_TRACE("FIFO with no writer");
        test::TempDir dir;
        std::string fifo = dir.path() + "/client-info.json";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        CheckView view(COMPILED, std::nullopt, std::nullopt);
        view.box.bind(fifo, DEFAULT_PUBLIC_INFO);
        expectEmptyRecord(view);
    }
}

// "--check" counts wherever it stands, argument 0 included, and only when spelled exactly.
using CheckArguments = SandboxTest;

TEST_F(CheckArguments, CheckWordAnywhereSelectsTheCheck) {
    struct Variant {
        std::vector<std::string> arguments;
        std::string argv0;
    };
    const Variant variants[] = {
        {{"--check"}, ""},
        {{"now", "--check"}, ""},
        {{"--check", "--check", "-v"}, ""},
        {{"--window", "--check", "--CHECK"}, ""},
        {{}, "--check"},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(::testing::PrintToString(v.arguments) + " argv0=" + v.argv0);
        CheckView view(COMPILED, std::nullopt, CLIENT_INFO);
        test::Captured r = view.run(v.arguments, v.argv0);
        nlohmann::json report = reportOf(r, view);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(report.value("Status", "?"), "ok");
    }
}

// Any other command line asks for the window; with no display that must end
// with one line on standard error and a non-zero status, not a crash.
TEST_F(CheckArguments, OtherSpellingsAskForTheWindow) {
    const std::vector<std::string> variants[] = {
        {}, {"--CHECK"}, {"-check"}, {"check"}, {"--check=1"}, {"--check "}, {" --check"}, {"—check"},
    };
    for (const auto& arguments : variants) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        CheckView view(COMPILED, std::nullopt, CLIENT_INFO);
        test::Captured r = view.run(arguments);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, 0);
        EXPECT_GT(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n') << r.err;
    }
}

// The check runs over SSH on machines where the GUI libraries may be broken or
// absent: it must not load them at all. The dynamic loader names every object it
// maps (LD_DEBUG=files); the window mode is the control that the listing works.
TEST_F(CheckArguments, CheckLoadsNoGuiLibrary) {
    auto loaded = [](const std::vector<std::string>& arguments) {
        CheckView view(COMPILED, std::nullopt, CLIENT_INFO);
        test::Launch launch;
        launch.argv = {velmStatus()};
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        launch.env = {{"LD_DEBUG", "files"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
        return view.box.run(launch).err;
    };
    if (loaded({}).find("file=libQt6") == std::string::npos)
        GTEST_SKIP() << "this build's window mode loads no Qt either, so the listing would prove little";
    std::string check = loaded({"--check"});
    EXPECT_NE(check.find("file=libstdc++"), std::string::npos) << check;
    for (const char* gui : {"libQt", "libxcb", "libX11", "libGL", "velm-window"})
        EXPECT_EQ(check.find(gui), std::string::npos) << gui << " loaded by the check:\n" << check;
}

// When the report cannot be written, the check does not claim success: a full
// disk, or a reader that has gone away (not a death by SIGPIPE, which the check
// starts with at its default whatever the test runner has). That pipe has no
// reader from the start: a FIFO whose only reading end is closed.
TEST_F(CheckArguments, UnwritableOutputIsNotSuccess) {
    const struct {
        const char* name;
        std::string shell;
    } cases[] = {
        {"full disk", "\"$0\" --check >/dev/full"},
        {"reader gone",
         "f=$(mktemp -u); mkfifo \"$f\"; exec 5<>\"$f\" 6>\"$f\" 5<&-; rm \"$f\"; "
         "env --default-signal=PIPE \"$0\" --check >&6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckView view(COMPILED, std::nullopt, CLIENT_INFO);
        test::Launch launch;
        launch.argv = {"/bin/bash", "-c", c.shell + "; echo \"status $?\"", velmStatus()};
        test::Captured r = view.box.run(launch);
        EXPECT_EQ(r.out, "status 2\n");
        EXPECT_EQ(r.err, "");
    }
}

// Started with SIGCHLD ignored, the check still sees tailscale's exit status.
TEST_F(CheckArguments, InheritedIgnoredSigchldKeepsTheVerdict) {
    CheckView view(COMPILED, std::nullopt, CLIENT_INFO);
    test::Launch launch;
    launch.argv = {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" --check", velmStatus()};
    launch.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    test::Captured r = view.box.run(launch);
    const auto report = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out << r.err;
    EXPECT_EQ(report.value("Status", "?"), "ok");
    EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
}  // namespace velm
