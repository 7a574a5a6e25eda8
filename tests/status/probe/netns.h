// Runs test code inside a network namespace of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velm::test {

// Runs `body` on a fresh thread that has moved into a new, empty network
// namespace: loopback is up and each of `ipCommands` (arguments of the `ip`
// program, e.g. {"addr", "add", "100.64.0.1/32", "dev", "lo"}) has been applied.
// Programs that `body` starts live in the namespace too. Returns the reason
// when the namespace cannot be had (no privilege, no `ip`); `body` then does not run.
std::optional<std::string> inFreshNetworkNamespace(const std::vector<std::vector<std::string>>& ipCommands,
                                                   const std::function<void()>& body);

// `ip addr add ADDRESS dev lo`.
std::vector<std::string> loopbackAddress(const std::string& address);

}  // namespace velm::test
