// Placeholder bodies until the probe lands; replaced file by file.
#include "assessment.h"
#include "network.h"
#include "records.h"
#include "runner.h"

namespace velm {

// Same mapping as the records version: an out-of-range value reads as "bad".
std::string_view rawValue(Overall overall) {
    switch (overall) {
        case Overall::ok: return "ok";
        case Overall::warn: return "warn";
        case Overall::bad: return "bad";
    }
    return "bad";
}
// Every text, "ok" included, gives nothing here.
std::optional<Overall> overallFromRaw(std::string_view) { return std::nullopt; }
ComputerNameSource& computerNameSource() {
    static ComputerNameSource source;
    return source;
}
std::optional<std::string> prettyHostName(const std::string&) { return std::nullopt; }
std::string computerName(const ComputerNameSource&) { return "?"; }
// Always nothing, so callers see every program as one that cannot be started.
std::optional<RunResult> run(const std::string&, const std::vector<std::string>&, std::chrono::duration<double>) {
    return std::nullopt;
}
bool tcpOpen(const std::string&, std::uint16_t, std::chrono::milliseconds) { return false; }
std::optional<std::string> tailscaleInterfaceIP() { return std::nullopt; }
// Starts empty; main assigns the default paths before any check.
std::vector<std::string> TAILSCALE_CANDIDATES;
std::vector<std::string> defaultTailscaleCandidates() { return {"/usr/local/bin/tailscale", "/usr/bin/tailscale"}; }
// A default Snapshot: verdict bad, headline 無法連線, source "none", and computer "?" because
// computerName here always returns "?".
Snapshot takeSnapshot() { return Snapshot{}; }

}  // namespace velm
