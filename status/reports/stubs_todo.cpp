// Placeholder bodies until the reports land; replaced file by file.
#include "client_info.h"
#include "report_json.h"
#include "report_text.h"

namespace velm {

std::string PUBLIC_INFO = DEFAULT_PUBLIC_INFO;
// Returns the defaults without reading PUBLIC_INFO: product "dedaru", every other field empty.
ClientInfo loadClientInfo() { return {}; }
std::string reportText(const Snapshot&, const ClientInfo&) { return {}; }
// An empty object, so compactJSON gives "{}" and the report carries no members.
nlohmann::json snapshotJSON(const Snapshot&, const ClientInfo&) { return nlohmann::json::object(); }
std::string iso8601UTC(std::chrono::system_clock::time_point) { return {}; }
// The default dump is strict, so invalid UTF-8 throws here rather than being replaced.
std::string compactJSON(const nlohmann::json& report) { return report.dump(); }
std::string prettyJSON(const nlohmann::json& report) { return report.dump(2); }

}  // namespace velm
