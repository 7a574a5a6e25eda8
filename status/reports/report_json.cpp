#include "report_json.h"

#include <ctime>

namespace velm {

std::string iso8601UTC(std::chrono::system_clock::time_point t) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    const auto when = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (gmtime_r(&when, &utc) == nullptr) return {};
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buf, n);
}

nlohmann::json snapshotJSON(const Snapshot& snap, const ClientInfo& info) {
    return nlohmann::json{
        {"Type", "customer-status"},
        {"JobId", info.jobId},
        {"Computer", snap.computer},
        {"Account", info.account},
        {"TailscaleIP", snap.ip.value_or("")},
        {"FQDN", snap.fqdn.value_or("")},
        {"Status", std::string(rawValue(snap.overall))},
        {"Headline", snap.headline},
        {"BackendState", snap.backendState.value_or("")},
        {"SshOpen", snap.sshOpen},
        {"Source", snap.source},
        {"ReportedAt", iso8601UTC(snap.checkedAt)},
    };
}

// Text in the record may come from outside (a host name, say) and need not be
// valid UTF-8; such bytes are written as U+FFFD rather than failing the dump.
std::string compactJSON(const nlohmann::json& report) {
    return report.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

// nlohmann's objects are ordered maps, so the members come out sorted by key.
std::string prettyJSON(const nlohmann::json& report) {
    return report.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velm
