/*
 * Decides whether a technician can reach this computer. It probes the local SSH port and asks each
 * candidate tailscale program for its JSON status. The first usable answer is turned into a
 * verdict with the customer's headline and explanation. When no program answers, an IPv4 address
 * in the Tailscale range still gives a warning; otherwise the default verdict, bad, stands with
 * its texts.
 */
#include "probe/assessment.h"

#include <sys/stat.h>
#include <unistd.h>

#include "probe/network.h"
#include "probe/runner.h"

namespace velm {

std::vector<std::string> defaultTailscaleCandidates() {
#ifdef __APPLE__
    return {"/usr/local/bin/tailscale", "/opt/homebrew/bin/tailscale",
            "/Applications/Tailscale.app/Contents/MacOS/Tailscale"};
#else
    // Where the Tailscale packages and the static tarball put the program.
    return {"/usr/local/bin/tailscale", "/usr/bin/tailscale"};
#endif
}

// Filled at static initialisation; main assigns it again before any check.
std::vector<std::string> TAILSCALE_CANDIDATES = defaultTailscaleCandidates();

namespace {

// Each candidate gets up to 5 s, so on macOS three hanging candidates can hold a check for about
// 15 s plus run's grace periods.
constexpr std::chrono::duration<double> TAILSCALE_TIMEOUT{5.0};
constexpr std::chrono::milliseconds SSH_PROBE_TIMEOUT{1000};
constexpr std::uint16_t SSH_PORT = 22;

// stat follows links, so a symlink to an executable regular file counts. access checks the right
// to execute for the real user.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The answer of the first candidate that gives a usable one.
std::optional<TailscaleAnswer> statusAnswer() {
    // A path that is not executable, cannot be started, exits non-zero or prints no readable
    // answer is skipped, so the list order decides which answer wins.
    for (const auto& path : TAILSCALE_CANDIDATES) {
        if (!isExecutableFile(path)) continue;
        const auto result = run(path, {"status", "--json"}, TAILSCALE_TIMEOUT);
        if (!result || result->rc != 0) continue;
        if (auto answer = readTailscaleAnswer(result->out)) return answer;
    }
    return std::nullopt;
}

}  // namespace

// Running and online gives ok. Running but offline gives warn. NeedsLogin and NoState give bad,
// and so does Stopped. Any other state gives warn and shows the raw state in the headline:
// "Starting" appears inside the parentheses.
void classifyAnswer(Snapshot& snap, TailscaleAnswer answer) {
    snap.source = "cli";
    snap.backendState = answer.backendState;
    snap.ip = std::move(answer.ip);
    snap.fqdn = std::move(answer.fqdn);
    const std::string& state = answer.backendState;
    const bool online = answer.online;
    if (state == "Running" && online) {
        snap.overall = Overall::ok;
        snap.headline = "可以連線";
        snap.detail = "維修連線服務運作正常,技師可以連入。";
    } else if (state == "Running") {
        snap.overall = Overall::warn;
        snap.headline = "連線異常";
        snap.detail = "服務運作中,但目前未連上維修網路(請確認這台電腦可以上網)。";
    } else if (state == "NeedsLogin" || state == "NoState") {
        snap.overall = Overall::bad;
        snap.headline = "尚未加入維修網路";
        snap.detail = "服務尚未登入。請聯絡技師重新安裝或啟用。";
    } else if (state == "Stopped") {
        snap.overall = Overall::bad;
        snap.headline = "服務已停止";
        snap.detail = "維修連線服務目前是停止狀態。請聯絡技師。";
    } else {
        snap.overall = Overall::warn;
        snap.headline = "狀態不明(" + state + ")";
        snap.detail = "無法確認連線狀態,請把此畫面回報給技師。";
    }
}

Snapshot takeSnapshot() {
    Snapshot snap;
    // The SSH probe runs first and whatever the outcome, taking up to 1 s; it does not affect the
    // verdict.
    snap.sshOpen = tcpOpen("127.0.0.1", SSH_PORT, SSH_PROBE_TIMEOUT);

    if (auto answer = statusAnswer()) {
        classifyAnswer(snap, std::move(*answer));
    } else if (auto address = tailscaleInterfaceIP()) {
        snap.overall = Overall::warn;
        snap.headline = "應可連線(未完全確認)";
        snap.detail = "已取得維修網路位址,但無法向服務確認線上狀態。可先把 IP 回報給技師測試。";
        snap.source = "interface";
        snap.ip = std::move(address);
    } else {
        snap.overall = Overall::bad;
        snap.headline = "無法連線";
        snap.detail = "找不到維修連線服務(未安裝或已停止)。請聯絡技師。";
    }
    return snap;
}

}  // namespace velm
