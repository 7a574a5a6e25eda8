#include "reports/report_json.h"

#include <cstdio>

namespace velm {

std::string iso8601UTC(std::chrono::system_clock::time_point t) {
    // Calendar arithmetic only: UTC needs no zone data.
    using namespace std::chrono;
    const auto secs = floor<seconds>(t);
    const auto day = floor<days>(secs);
    const year_month_day date{day};
    const hh_mm_ss time{secs - day};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                          static_cast<int>(time.seconds().count()));
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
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
