// Local network probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velm {

// True when a TCP connection to the dotted-decimal IPv4 `host` and `port` is
// established within the limit. Host names are not resolved.
bool tcpOpen(const std::string& host, std::uint16_t port,
             std::chrono::milliseconds timeoutMs = std::chrono::milliseconds(1000));

// Dotted form of the first IPv4 interface address in 100.64.0.0/10, or nothing.
std::optional<std::string> tailscaleInterfaceIP();

}  // namespace velm
