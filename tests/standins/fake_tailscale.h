// The compiled stand-in for `tailscale`: velm-fake-tailscale in build/bin.
#pragma once

namespace velm::test {

// What it prints, at once, for `status --json` (exit status 0): a service that
// is running and online, an IPv6 address listed before the IPv4 one, and a DNS
// name with its final dot. Any other arguments: a line on standard error, exit 2.
inline constexpr const char* FAKE_TAILSCALE_DOCUMENT =
    R"({"BackendState":"Running","Self":{"DNSName":"velm-test.tail0a1b2c.ts.net.","Online":true,)"
    R"("TailscaleIPs":["fd7a:115c:a1e0::4b01:2c3d","100.101.102.103"]},"Version":"1.76.6"})";

}  // namespace velm::test
