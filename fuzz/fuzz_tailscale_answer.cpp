// The answer of `tailscale status --json`, from reading to the report: the
// one-pass reader must agree with a plain reading of the parsed tree wherever
// the tree stays within the depth limit, and what reaches the report must be
// what the customer may see.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "probe/assessment.h"
#include "probe/network.h"
#include "probe/tailscale_answer.h"
#include "reports/report_json.h"

namespace {

using nlohmann::json;

using velm::fuzz::require;

const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The same reading, written the slow and obvious way over the whole tree.
std::optional<velm::TailscaleAnswer> readFromTree(const json& document) {
    if (!document.is_object()) return std::nullopt;
    const json* state = member(document, "BackendState");
    if (!state || !state->is_string()) return std::nullopt;
    velm::TailscaleAnswer answer;
    answer.backendState = state->get<std::string>();
    const json* self = member(document, "Self");
    if (!self || !self->is_object()) return answer;
    if (const json* online = member(*self, "Online"); online && online->is_boolean()) answer.online = online->get<bool>();
    if (const json* name = member(*self, "DNSName"); name && name->is_string()) {
        std::string text = name->get<std::string>();
        while (!text.empty() && text.back() == '.') text.pop_back();
        answer.fqdn = text.substr(std::min(text.find_first_not_of('.'), text.size()));
    }
    const json* ips = member(*self, "TailscaleIPs");
    if (!ips || !ips->is_array()) return answer;
    for (const json& ip : *ips)
        if (!ip.is_string()) return answer;
    for (const json& ip : *ips) {
        if (velm::isDottedIPv4(ip.get<std::string>())) {
            answer.ip = ip.get<std::string>();
            break;
        }
    }
    return answer;
}

// The tree and its nesting depth, when the text parses.
std::optional<json> parsedWithin(std::string_view text, std::size_t maxDepth) {
    std::size_t deepest = 0;
    json document = json::parse(
        text,
        [&deepest](int depth, json::parse_event_t event, json&) {
            if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
                deepest = std::max(deepest, static_cast<std::size_t>(depth) + 1);
            return true;
        },
        /*allow_exceptions=*/false);
    if (document.is_discarded() || deepest > maxDepth) return std::nullopt;
    return document;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The default record would run /bin/hostname for every input.
    velm::computerNameSource().prettyName = [] { return std::optional<std::string>("fuzz"); };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto answer = velm::readTailscaleAnswer(text);

    if (const auto tree = parsedWithin(text, velm::TAILSCALE_ANSWER_MAX_DEPTH)) {
        const auto expected = readFromTree(*tree);
        require(answer.has_value() == expected.has_value());
        if (answer) {
            require(answer->backendState == expected->backendState);
            require(answer->ip == expected->ip);
            require(answer->fqdn == expected->fqdn);
            require(answer->online == expected->online);
        }
    } else {
        require(!answer);  // too deep, or not JSON at all
    }
    if (!answer) return 0;

    velm::Snapshot snap;
    velm::classifyAnswer(snap, *answer);
    require(snap.source == "cli" && snap.backendState == answer->backendState);
    require(!snap.headline.empty() && !snap.detail.empty());
    require(snap.overall != velm::Overall::ok || (answer->backendState == "Running" && answer->online));

    // The report carries the address only in dotted-decimal form.
    const json report = json::parse(velm::compactJSON(velm::snapshotJSON(snap, velm::ClientInfo{})));
    const auto& ip = report.at("TailscaleIP").get_ref<const std::string&>();
    require(ip.empty() || velm::isDottedIPv4(ip));
    require(report.at("BackendState") == answer->backendState);
    return 0;
}
