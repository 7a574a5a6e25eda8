/*
 * Tests how takeSnapshot turns the answer of a status program into one of seven rows: verdict,
 * headline and detail, plus the source, state word, IPv4 address and DNS name. Each case writes
 * its candidate programs as shell scripts into a temporary directory and swaps their paths into
 * the global TAILSCALE_CANDIDATES for the test's lifetime. The snapshot is then compared with
 * ROWS. Cases that set loopback addresses or an SSH listener run takeSnapshot inside a fresh
 * network namespace, so the interface fallback and sshOpen see only what the case set up. Further
 * tests check overlapping calls and the default candidate paths.
 */
#include "probe/assessment.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string_view>
#include <thread>

#include "netns.h"
#include "probe/network.h"
#include "probe_support.h"
#include "process.h"

namespace velm {
namespace {

using test::TempDir;

// Expected verdict and texts of one row. ROWS is indexed by row number, so its entry 0 is empty
// and cases name rows 1 to 7 directly.
struct RowText {
    Overall overall;
    std::string headline;
    std::string detail;
};

// The customer's texts of rows 1 to 7; row 5's headline continues with the state word and ")".
const RowText ROWS[] = {
    {},
    {Overall::ok, "可以連線", "維修連線服務運作正常,技師可以連入。"},
    {Overall::warn, "連線異常", "服務運作中,但目前未連上維修網路(請確認這台電腦可以上網)。"},
    {Overall::bad, "尚未加入維修網路", "服務尚未登入。請聯絡技師重新安裝或啟用。"},
    {Overall::bad, "服務已停止", "維修連線服務目前是停止狀態。請聯絡技師。"},
    {Overall::warn, "狀態不明(", "無法確認連線狀態,請把此畫面回報給技師。"},
    {Overall::warn, "應可連線(未完全確認)", "已取得維修網路位址,但無法向服務確認線上狀態。可先把 IP 回報給技師測試。"},
    {Overall::bad, "無法連線", "找不到維修連線服務(未安裝或已停止)。請聯絡技師。"},
};

// One candidate path of the `tailscale` program.
struct Candidate {
    // Decides what installCandidates puts at the candidate's path: nothing, a script without
    // execute bits, a directory, or an executable script.
    enum class Kind { missing, notExecutable, directory, program } kind;
    std::string output;  // what the program prints (a line end follows)
    // Exit status the script ends with. answers(STOPPED, 1) prints a well-formed document but
    // exits 1, and the "first path fails" case expects that answer to be passed over.
    int rc = 0;
};

// notExecutable carries a real document (STOPPED in its case) so the test can tell if it was run:
// the "installed only at the last path" case would end on row 4 instead of row 1.
Candidate answers(std::string output, int rc = 0) { return {Candidate::Kind::program, std::move(output), rc}; }
Candidate notExecutable(std::string output) { return {Candidate::Kind::notExecutable, std::move(output), 0}; }
// These two kinds need no output, because nothing runs at their paths.
const Candidate MISSING{Candidate::Kind::missing, "", 0};
const Candidate DIRECTORY{Candidate::Kind::directory, "", 0};

// A stand-in for `tailscale`: answers "status --json" only.
std::string doubleScript(const Candidate& c) {
    return "[ \"$#\" = 2 ] && [ \"$1\" = status ] && [ \"$2\" = --json ] || exit 64\n"
           "cat <<'VELM_DOCUMENT'\n" +
           c.output + "\nVELM_DOCUMENT\nexit " + std::to_string(c.rc);
}

// Returns one path per candidate, in the same order, each named by its index in dir; the snapshot
// tries them in this order.
std::vector<std::string> installCandidates(const TempDir& dir, const std::vector<Candidate>& candidates) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        const std::string name = "tailscale-" + std::to_string(i);
        switch (c.kind) {
            // Only the path is made; no file is written, so the candidate does not exist.
            case Candidate::Kind::missing: paths.push_back(dir.path() + "/" + name); break;
            case Candidate::Kind::notExecutable:
                // Mode 0644 leaves the script unexecutable even though it has a shebang line.
                paths.push_back(dir.write(name, "#!/bin/sh\n" + doubleScript(c) + "\n", 0644));
                break;
            case Candidate::Kind::directory:
                // Writing a file inside creates the directory. The returned file path is then
                // replaced by the directory's own path.
                paths.push_back(dir.write(name + "/x", "", 0755));
                paths.back() = dir.path() + "/" + name;
                break;
            case Candidate::Kind::program: paths.push_back(test::shellScript(dir, name, doubleScript(c))); break;
        }
    }
    return paths;
}

// Swaps the global TAILSCALE_CANDIDATES for its lifetime. The destructor restores the saved list
// even when an assertion leaves the test early. Copying is deleted, so the restore happens exactly
// once.
class CandidatesOverride {
public:
    explicit CandidatesOverride(std::vector<std::string> paths) : saved_(TAILSCALE_CANDIDATES) {
        TAILSCALE_CANDIDATES = std::move(paths);
    }
    ~CandidatesOverride() { TAILSCALE_CANDIDATES = saved_; }
    CandidatesOverride(const CandidatesOverride&) = delete;
    CandidatesOverride& operator=(const CandidatesOverride&) = delete;

private:
    std::vector<std::string> saved_;
};

// Listens on 127.0.0.1:`port` of the calling thread's network namespace.
class Listener {
public:
    // SOCK_CLOEXEC keeps the socket out of programs that takeSnapshot executes. SO_REUSEADDR lets
    // bind succeed while an earlier socket on the port is in TIME_WAIT. listening_ becomes true
    // only if socket, bind and listen all succeed.
    explicit Listener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 8) == 0;
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool listening() const { return listening_; }

private:
    int fd_;
    bool listening_ = false;
};

// A full row-1 answer, reused by the fallback-order and concurrency cases. STOPPED is a minimal
// row-4 answer.
const std::string RUNNING_ONLINE =
    R"({"BackendState":"Running","Self":{"Online":true,"TailscaleIPs":["100.64.0.7"],"DNSName":"box.ts.net."}})";
const std::string STOPPED = R"({"BackendState":"Stopped"})";

// A field left empty means the snapshot must report the value as absent; "" means present but
// empty.
struct SnapshotCase {
    const char* name;
    std::vector<Candidate> candidates;
    int row;
    std::optional<std::string> backendState;
    std::optional<std::string> ip;
    std::optional<std::string> fqdn;
    // Rows that need a network namespace of their own: loopback addresses, and
    // whether something listens on 127.0.0.1:22 (then `sshOpen` is checked).
    std::vector<std::string> addresses = {};
    // nullopt means sshOpen is not checked. A value, even false, still forces the namespace.
    std::optional<bool> sshListening = std::nullopt;
};

// Rows 1 to 5 are decided by a parsed answer ("cli"). Row 6 comes from an interface address, and
// row 7 has neither.
std::string expectedSource(int row) { return row <= 5 ? "cli" : row == 6 ? "interface" : "none"; }

// Lets gtest print the case's name in failure messages instead of its raw bytes.
void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }

class TakeSnapshotTest : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(TakeSnapshotTest, FollowsTheStateAndFallbackTables) {
    const SnapshotCase& c = GetParam();
    TempDir dir;
    CandidatesOverride candidates(installCandidates(dir, c.candidates));
    const bool isolated = !c.addresses.empty() || c.sshListening.has_value();

    Snapshot snap;
    if (isolated) {
        std::vector<std::vector<std::string>> commands;
        for (const auto& address : c.addresses) commands.push_back(test::loopbackAddress(address));
        bool listening = false;
        // The commands add the case's loopback addresses. The listener is opened inside the
        // callback so that it lives in the same namespace that takeSnapshot probes.
        const auto unavailable = test::inFreshNetworkNamespace(commands, [&] {
            std::optional<Listener> ssh;
            if (c.sshListening.value_or(false)) listening = ssh.emplace(22).listening();
            snap = takeSnapshot();
        });
        if (unavailable) GTEST_SKIP() << "needs a network namespace: " << *unavailable;
        // The case fails only if its own setup failed; a port that could not be opened is never
        // taken as sshOpen being false.
        ASSERT_EQ(listening, c.sshListening.value_or(false)) << "cannot listen on port 22";
        EXPECT_EQ(snap.sshOpen, *c.sshListening);
    } else {
        if (c.row > 5 && tailscaleInterfaceIP())
            GTEST_SKIP() << "this machine has an address in 100.64.0.0/10, which the fallback would find";
        snap = takeSnapshot();
    }

    const RowText& row = ROWS[c.row];
    EXPECT_EQ(snap.overall, row.overall);
    // Row 5 shows the state word as given. For example, "running" is expected as ROWS[5].headline
    // + "running" + ")".
    EXPECT_EQ(snap.headline, c.row == 5 ? row.headline + c.backendState.value_or("?") + ")" : row.headline);
    EXPECT_EQ(snap.detail, row.detail);
    EXPECT_EQ(snap.source, expectedSource(c.row));
    EXPECT_EQ(snap.backendState, c.backendState);
    EXPECT_EQ(snap.ip, c.ip);
    EXPECT_EQ(snap.fqdn, c.fqdn);
}

// The cases pin these rules: the first usable answer wins, even a stopped one. A document counts
// as unusable unless it is a JSON object with a string BackendState and no trailing text or
// invalid UTF-8. Exact state words are case-sensitive, and any other word gives row 5. A missing
// or malformed Self gives row 2 for Running. An unusable answer with no interface address gives
// row 7.
INSTANTIATE_TEST_SUITE_P(
    Rows, TakeSnapshotTest,
    ::testing::Values(
        SnapshotCase{"running online, IPv6 first, name with final dot",
                     {answers(R"({"BackendState":"Running","Self":{"Online":true,)"
                              R"("TailscaleIPs":["fd7a:115c:a1e0::1","100.101.102.103"],"DNSName":"box.tail1.ts.net."}})")},
                     1, "Running", "100.101.102.103", "box.tail1.ts.net"},
        SnapshotCase{"running without Self", {answers(R"({"BackendState":"Running"})")}, 2, "Running", {}, {}},
        SnapshotCase{"running, Self members of other types",
                     {answers(R"({"BackendState":"Running","Self":{"Online":"true","TailscaleIPs":"100.64.0.1",)"
                              R"("DNSName":7}})")},
                     2, "Running", {}, {}},
        SnapshotCase{"running, Self not an object",
                     {answers(R"({"BackendState":"Running","Self":[{"Online":true}]})")}, 2, "Running", {}, {}},
        SnapshotCase{"needs login while online",
                     {answers(R"({"BackendState":"NeedsLogin","Self":{"Online":true,"TailscaleIPs":["100.64.0.2"]}})")},
                     3, "NeedsLogin", "100.64.0.2", {}},
        SnapshotCase{"no state while online", {answers(R"({"BackendState":"NoState","Self":{"Online":true}})")}, 3,
                     "NoState", {}, {}},
        SnapshotCase{"stopped, name of dots only, no addresses",
                     {answers(R"({"BackendState":"Stopped","Self":{"DNSName":"...","TailscaleIPs":[]}})")}, 4,
                     "Stopped", {}, ""},
        SnapshotCase{"state word in other letter case",
                     {answers(R"({"BackendState":"running","Self":{"Online":true}})")}, 5, "running", {}, {}},
        SnapshotCase{"empty state word", {answers(R"({"BackendState":""})")}, 5, "", {}, {}},
        SnapshotCase{"unknown state word kept unchanged", {answers(R"({"BackendState":"Starting 啟動中"})")}, 5,
                     "Starting 啟動中", {}, {}},
        SnapshotCase{"only IPv6 addresses, empty name",
                     {answers(R"({"BackendState":"Running","Self":{"Online":true,"TailscaleIPs":["fd7a::1"],)"
                              R"("DNSName":""}})")},
                     1, "Running", {}, ""},
        SnapshotCase{"a mapped IPv6 address is no IPv4 address",
                     {answers(R"({"BackendState":"Running","Self":{"Online":true,)"
                              R"("TailscaleIPs":["::ffff:8.8.8.8","100.64.0.3"]}})")},
                     1, "Running", "100.64.0.3", {}},
        SnapshotCase{"an address with a NUL, a line end and markup is not shown",
                     {answers(R"({"BackendState":"Running","Self":{"Online":true,)"
                              R"("TailscaleIPs":["100.1.1.3\u0000\n<b>x</b>"]}})")},
                     1, "Running", {}, {}},
        SnapshotCase{"only a whole dotted-decimal address is taken",
                     {answers(R"({"BackendState":"Running","Self":{"Online":true,"TailscaleIPs":["1.2.3","01.2.3.4",)"
                              R"(" 100.64.0.1","100.64.0.1 ","100.64.0.1/32","256.1.1.1","1.2.3.4.5","100.64.0.9"]}})")},
                     1, "Running", "100.64.0.9", {}},
        SnapshotCase{"address list with a non-string element",
                     {answers(R"({"BackendState":"Running","Self":{"Online":true,"TailscaleIPs":[1,"100.64.0.5"],)"
                              R"("DNSName":".a.b."}})")},
                     1, "Running", {}, "a.b"},
        SnapshotCase{"escaped state word, unknown keys ignored",
                     {answers(R"({"Version":"1.2","BackendState":"Run\u006eing","Peer":{"x":[1,{"y":null}]},)"
                              R"("Self":{"Online":true,"Extra":false}})")},
                     1, "Running", {}, {}},
        SnapshotCase{"installed only at the last path",
                     {MISSING, notExecutable(STOPPED), DIRECTORY, answers(RUNNING_ONLINE)}, 1, "Running", "100.64.0.7",
                     "box.ts.net"},
        SnapshotCase{"first path fails with status 1, second answers", {answers(STOPPED, 1), answers(RUNNING_ONLINE)},
                     1, "Running", "100.64.0.7", "box.ts.net"},
        SnapshotCase{"later paths are not tried", {answers(STOPPED), answers(RUNNING_ONLINE)}, 4, "Stopped", {}, {}},
        SnapshotCase{"unusable answers are passed over",
                     {answers("not json"), answers(""), answers(R"(["BackendState","Running"])"),
                      answers(R"("Running")"), answers(R"({"Self":{"Online":true}})"), answers(R"({"BackendState":5})"),
                      answers(R"({"BackendState":"Running"} trailing)"), answers("{\"BackendState\":\"Run\xff\"}"),
                      answers(R"({"BackendState":null})"), answers(STOPPED)},
                     4, "Stopped", {}, {}},
        SnapshotCase{"state word a number, nothing else installed", {answers(R"({"BackendState":5})")}, 7, {}, {}, {}},
        SnapshotCase{"nothing installed", {MISSING, DIRECTORY}, 7, {}, {}, {}},
        // In a network namespace of their own:
        SnapshotCase{"nothing installed, maintenance address on an interface",
                     {MISSING},
                     6,
                     {},
                     "100.100.1.2",
                     {},
                     {"100.63.0.1/32", "100.100.1.2/32", "100.64.0.9/32"},
                     true},
        SnapshotCase{"nothing installed, no maintenance address", {MISSING}, 7, {}, {}, {}, {"10.1.2.3/8"}, false},
        SnapshotCase{"running online while nothing listens on port 22",
                     {answers(RUNNING_ONLINE)},
                     1,
                     "Running",
                     "100.64.0.7",
                     "box.ts.net",
                     {},
                     false},
        SnapshotCase{"an open SSH port does not help a stopped service", {answers(STOPPED)}, 4, "Stopped", {}, {}, {},
                     true},
        SnapshotCase{"a usable answer wins over an interface address",
                     {answers(RUNNING_ONLINE)},
                     1,
                     "Running",
                     "100.64.0.7",
                     "box.ts.net",
                     {"100.100.1.2/32"},
                     false}),
    // Each row named after its case: letters and digits only, words run together.
    [](const ::testing::TestParamInfo<SnapshotCase>& param) {
        // Each character that is not a letter or digit is dropped and capitalises the next one.
        // For example, "running without Self" becomes "RunningWithoutSelf". The unsigned char
        // casts keep isalnum and toupper defined for bytes above 127.
        std::string name;
        bool upper = true;
        for (const char ch : std::string_view(param.param.name)) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                upper = true;
                continue;
            }
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
            upper = false;
        }
        return name;
    });

TEST(TakeSnapshotConcurrencyTest, OverlappingChecksEachGetTheirAnswer) {
    TempDir dir;
    // The first candidate exits 1, so every call must move on to the second. The second
    // candidate's script is then rewritten under the same index name to sleep 0.3 s first.
    CandidatesOverride candidates(installCandidates(dir, {answers(STOPPED, 1), answers(RUNNING_ONLINE)}));
    // The answering program takes a while, so that the checks overlap.
    test::shellScript(dir, "tailscale-1", "sleep 0.3\n" + doubleScript(answers(RUNNING_ONLINE)));

    constexpr int CHECKS = 6;
    std::vector<Snapshot> snaps(CHECKS);
    std::vector<std::thread> threads;
    // Six threads call takeSnapshot at once, each writing only its own slot of snaps.
    for (int i = 0; i < CHECKS; ++i) threads.emplace_back([&snaps, i] { snaps[i] = takeSnapshot(); });
    for (auto& thread : threads) thread.join();

    for (const auto& snap : snaps) {
        EXPECT_EQ(snap.overall, Overall::ok);
        EXPECT_EQ(snap.headline, ROWS[1].headline);
        EXPECT_EQ(snap.ip, "100.64.0.7");
        EXPECT_EQ(snap.source, "cli");
    }
    // After every join, no child process may remain, so each program a check started must have
    // been reaped.
    EXPECT_EQ(test::childProcesses(), std::set<pid_t>{});
}

TEST(TailscaleCandidatesTest, DefaultsToWhereTheLinuxPackagesInstallIt) {
    EXPECT_EQ(defaultTailscaleCandidates(), (std::vector<std::string>{"/usr/local/bin/tailscale", "/usr/bin/tailscale"}));
    // The global must equal the defaults here, which holds only because every CandidatesOverride
    // put back the list it replaced.
    EXPECT_EQ(TAILSCALE_CANDIDATES, defaultTailscaleCandidates());
}

}  // namespace
}  // namespace velm
