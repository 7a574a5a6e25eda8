#include "reports/report_text.h"

#include <ctime>

namespace velm {

namespace {

// yyyy-MM-dd HH:mm in the local time zone, as TZ says at the time of the call.
std::string localMinutes(std::chrono::system_clock::time_point t) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    const auto when = static_cast<std::time_t>(seconds);
    tzset();  // localtime_r alone may keep a zone read before TZ changed
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return {};
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return std::string(buf, n);
}

}  // namespace

std::string reportText(const Snapshot& snap, const ClientInfo& info) {
    std::string text = "【" + info.product + "】連線狀態回報";
    auto line = [&text](std::string_view label, std::string_view value) {
        text += '\n';
        text += label;
        text += value;
    };
    line("電腦名稱:", snap.computer);
    line("連線狀態:", snap.headline);
    line("IP 位址:", snap.ip ? std::string_view(*snap.ip) : std::string_view("無"));
    if (snap.fqdn && !snap.fqdn->empty()) line("主機名稱:", *snap.fqdn);
    line("遠端登入:", snap.sshOpen ? "已開啟" : "未開啟");
    if (!info.jobId.empty() && info.jobId != "n/a") line("案件編號:", info.jobId);
    line("回報時間:", localMinutes(snap.checkedAt));
    return text;
}

}  // namespace velm
