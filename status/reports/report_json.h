// The machine-readable status report.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "probe/records.h"
#include "reports/client_info.h"

namespace velm {

// The twelve-member report object (string and boolean values only).
nlohmann::json snapshotJSON(const Snapshot& snap, const ClientInfo& info);

// 2026-12-05T20:34:59Z
std::string iso8601UTC(std::chrono::system_clock::time_point t);

// Compact one-line form: the HTTP report body.
std::string compactJSON(const nlohmann::json& report);
// Pretty-printed with sorted keys, no final line feed: the check mode's output.
std::string prettyJSON(const nlohmann::json& report);

}  // namespace velm
