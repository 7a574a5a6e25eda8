// The result of one check of the maintenance connection.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velm {

enum class Overall { ok, warn, bad };

// "ok", "warn" or "bad".
std::string_view rawValue(Overall overall);
// Exact, case-sensitive match of the three text forms; anything else gives nothing.
std::optional<Overall> overallFromRaw(std::string_view text);

// Where the computer's user-visible name comes from. Replaceable so that tests
// can exercise every branch of the default name.
struct ComputerNameSource {
    // The name a user would recognise (the pretty host name), or nothing.
    std::function<std::optional<std::string>()> prettyName;
    // Program asked when there is no pretty name; its trimmed output is used.
    std::string hostnameProgram = "/bin/hostname";
};

// The process-wide source used by a default Snapshot; reads /etc/machine-info.
ComputerNameSource& computerNameSource();

// PRETTY_HOSTNAME of a machine-info file (systemd's format), when set and not empty.
std::optional<std::string> prettyHostName(const std::string& machineInfoPath = "/etc/machine-info");

// The default of Snapshot::computer: the pretty name, else the trimmed output of
// the hostname program, else "?" when that program cannot be run.
std::string computerName(const ComputerNameSource& source = computerNameSource());

struct Snapshot {
    Overall overall = Overall::bad;
    std::string headline = "無法連線";
    std::string detail;
    std::optional<std::string> ip;
    std::optional<std::string> fqdn;
    std::string computer = computerName();
    bool sshOpen = false;
    std::optional<std::string> backendState;
    std::string source = "none";
    std::chrono::system_clock::time_point checkedAt = std::chrono::system_clock::now();
};

}  // namespace velm

// Hashes the text form, so that a verdict hashes like its "ok", "warn" or "bad".
template <>
struct std::hash<velm::Overall> {
    std::size_t operator()(velm::Overall overall) const noexcept {
        return std::hash<std::string_view>{}(velm::rawValue(overall));
    }
};
