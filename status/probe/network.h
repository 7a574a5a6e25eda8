// Local network probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velm {

// True when a TCP connection to the dotted-decimal IPv4 `host` and `port` is
// established within the limit. Host names are not resolved.
bool tcpOpen(const std::string& host, std::uint16_t port,
             std::chrono::milliseconds timeoutMs = std::chrono::milliseconds(1000));

// True when `text` is a whole dotted-decimal IPv4 address ("100.64.0.1") as
// inet_pton reads it: four decimal parts without leading zeros, and no other
// byte, NUL included, before or after.
bool isDottedIPv4(std::string_view text);

// Dotted form of the first IPv4 interface address in 100.64.0.0/10, or nothing.
std::optional<std::string> tailscaleInterfaceIP();

}  // namespace velm
