// The installation's client record, from the file to both reports: any bytes
// in the file give a record, and the record's texts reach the report JSON
// unchanged and the report text in full.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "reports/client_info.h"
#include "reports/report_json.h"
#include "reports/report_text.h"

using velm::fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velm::PUBLIC_INFO = velm::fuzz::scratchFile();
    // The default record would run /bin/hostname for every input.
    velm::computerNameSource().prettyName = [] { return std::optional<std::string>("fuzz"); };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velm::fuzz::writeScratch(std::string_view(reinterpret_cast<const char*>(data), size));

    const velm::ClientInfo info = velm::loadClientInfo();
    require(!info.product.empty());

    const velm::Snapshot snap;
    const auto report = nlohmann::json::parse(velm::compactJSON(velm::snapshotJSON(snap, info)));
    require(report.at("JobId") == info.jobId);
    require(report.at("Account") == info.account);

    const std::string text = velm::reportText(snap, info);
    require(text.find(info.product) != std::string::npos);
    return 0;
}
