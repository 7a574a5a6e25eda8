// What the check takes from the answer of `tailscale status --json`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velm {

struct TailscaleAnswer {
    std::string backendState;         // top-level "BackendState"
    std::optional<std::string> ip;    // first IPv4 address of Self's "TailscaleIPs"
    std::optional<std::string> fqdn;  // Self's "DNSName" without leading and trailing dots
    bool online = false;              // Self's "Online" is true
};

// The real answer nests a handful of levels; anything deeper is not an answer.
inline constexpr std::size_t TAILSCALE_ANSWER_MAX_DEPTH = 32;

// The answer in `document` when it is one JSON object (nothing else around it
// but white space) with a string "BackendState"; nothing otherwise, also when
// it nests more than TAILSCALE_ANSWER_MAX_DEPTH containers deep.
//
// Keys match exactly; of repeated keys the last one counts. "Self" must be an
// object. "TailscaleIPs" must be an array of strings only, and gives the first
// element in dotted-decimal IPv4 form; "DNSName" must be a string; "Online"
// must be a boolean. A member of another type counts as missing.
//
// One pass that builds nothing but the fields above: time is linear in the
// size of the document, and memory beyond it is the longest string kept.
std::optional<TailscaleAnswer> readTailscaleAnswer(std::string_view document);

}  // namespace velm
